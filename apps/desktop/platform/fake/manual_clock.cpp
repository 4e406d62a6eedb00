#include "platform_fake/manual_clock.hpp"

namespace tolvera::platform::fake {

// Starts at a fixed, recognisable instant so test output is reproducible.
ManualClock::ManualClock()
    : now_(TimePoint{} + std::chrono::hours(1)),
      wall_(WallTime{} + std::chrono::seconds(1'767'225'600)) {}

Clock::TimePoint ManualClock::now() const {
  MutexLock lock(mutex_);
  return now_;
}

Clock::WallTime ManualClock::wall_now() const {
  MutexLock lock(mutex_);
  return wall_;
}

void ManualClock::sleep_for(Duration duration) {
  MutexLock lock(mutex_);
  sleeps_.push_back(duration);
  now_ += duration;
  wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
}

void ManualClock::advance(Duration duration) {
  MutexLock lock(mutex_);
  now_ += duration;
  wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
  MutexLock lock(mutex_);
  return sleeps_;
}

}  // namespace tolvera::platform::fake
