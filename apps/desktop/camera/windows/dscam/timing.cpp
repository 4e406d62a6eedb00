#include "timing.hpp"

#include <cmath>
#include <thread>

namespace dscam {

void PreciseTimer::advance(double seconds) {
  start_ += std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

uint32_t preciseSleepMs(double seconds) {
  if (!(seconds > 0)) return 0;
  float ms = std::round(static_cast<float>(seconds * 1000.0));
  auto whole = ms >= 4.0e9f ? 4000000000u : static_cast<uint32_t>(ms);
  return whole == 0 ? 1 : whole;
}

void preciseSleep(double seconds) {
  uint32_t ms = preciseSleepMs(seconds);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Pace pace_send(float framerate, uint64_t frames_sent, float elapsed) {
  Pace pace;
  if (!(framerate > 0)) return pace;
  if (frames_sent == 0) {
    pace.timer = Pace::Timer::Restart;
    return pace;
  }
  float interval = 1.0f / framerate;
  if (elapsed < interval) pace.sleep = interval - elapsed;
  // A sender that fell more than half an interval behind starts a new schedule rather than
  // sending a burst to catch up.
  if (elapsed < 1.5f * interval) {
    pace.timer = Pace::Timer::Advance;
    pace.advance = interval;
  } else {
    pace.timer = Pace::Timer::Restart;
  }
  return pace;
}

}  // namespace dscam
