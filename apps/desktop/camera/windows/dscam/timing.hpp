#pragma once
// The timer and sleep the sender's pacing and the receivers' polling share, and the pacing
// decision itself as a pure function.

#include <chrono>
#include <cstdint>

namespace dscam {

class PreciseTimer {
 public:
  PreciseTimer() { reset(); }
  void reset() { start_ = Clock::now(); }
  void restart() { start_ = Clock::now(); }
  float elapsed() const { return std::chrono::duration<float>(Clock::now() - start_).count(); }
  // Moves the start later by `seconds`, rounded to the clock's unit.
  void advance(double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_;
};

// Sleeps at least one millisecond for any positive time (rounded to whole milliseconds).
void preciseSleep(double seconds);
// The milliseconds preciseSleep sleeps for `seconds`: 0 for none.
uint32_t preciseSleepMs(double seconds);

// What one send does about pacing, given the frame rate, the frames sent so far and the time
// since the pacing reference.
struct Pace {
  enum class Timer { Keep, Restart, Advance };
  double sleep = 0;  // seconds to wait before the frame goes out
  Timer timer = Timer::Keep;
  double advance = 0;  // seconds to move the reference by, with Timer::Advance
};
Pace pace_send(float framerate, uint64_t frames_sent, float elapsed);

}  // namespace dscam
