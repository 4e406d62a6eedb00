#pragma once
// A timer schedule on virtual time: callbacks fire on the test's thread while advance()
// moves the clock past them, in due order.

#include <map>
#include <mutex>
#include <utility>

#include "lib/runtime.hpp"
#include "platform_fake/manual_clock.hpp"

namespace tolvera::test {

class ManualTimers final : public rt::Timers {
 public:
  explicit ManualTimers(platform::fake::ManualClock& clock) : clock_(clock) {}
  Id after(platform::Clock::Duration delay, std::function<void()> callback) override;
  bool cancel(Id id) override;
  // Advances the clock by `duration`, firing every timer that falls due on the way (also
  // ones armed by callbacks), each with the clock at its due time.
  void advance(platform::Clock::Duration duration);
  size_t armed() const;

 private:
  platform::fake::ManualClock& clock_;
  mutable std::mutex mutex_;
  Id next_ = 1;
  // (due, id) -> callback; ids keep arming order among equal due times.
  std::map<std::pair<platform::Clock::TimePoint, Id>, std::function<void()>> timers_;
};

}  // namespace tolvera::test
