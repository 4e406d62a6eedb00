#pragma once
// A clock that only moves when told to: sleep_for advances it instead of blocking.

#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace tolvera::platform::fake {

class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  WallTime wall_now() const override;
  void sleep_for(Duration duration) override;

  void advance(Duration duration);
  // Every duration passed to sleep_for, in order.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  WallTime wall_;
  std::vector<Duration> sleeps_;
};

}  // namespace tolvera::platform::fake
