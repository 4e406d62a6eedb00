#pragma once
// Time source for every rule that waits (back-off, time-outs, debounces, polls), so tests
// can run those rules in virtual time instead of sleeping.

#include <chrono>
#include <cstdint>
#include <memory>

namespace tolvera::platform {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wall_now() const = 0;
  virtual void sleep_for(Duration duration) = 0;
};

// The clock's wall time in milliseconds since the Unix epoch; 0 before it.
inline uint64_t unix_time_ms(const Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
          .count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// A real clock (steady time, wall time, sleeping threads).
std::shared_ptr<Clock> make_system_clock();

}  // namespace tolvera::platform
