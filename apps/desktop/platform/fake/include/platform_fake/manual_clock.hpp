#pragma once
// A clock that only moves when told to: sleep_for advances it instead of blocking.

#include <vector>

#include "platform/clock.hpp"
#include "platform/sync.hpp"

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
  mutable Mutex mutex_;
  TimePoint now_ TOLVERA_GUARDED_BY(mutex_);
  WallTime wall_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<Duration> sleeps_ TOLVERA_GUARDED_BY(mutex_);
};

}  // namespace tolvera::platform::fake
