// Stand-in until the services bundle lands on this branch; remove when merging it.
#include "platform/runtime.hpp"
// (fake_services.hpp relies on its includer for Timers.)
#include "platform_fake/fake_services.hpp"

namespace tolvera::platform::fake {

Timers::Id ManualTimers::after(Clock::Duration delay, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  Id id = next_++;
  timers_.emplace(std::make_pair(clock_.now() + delay, id), std::move(callback));
  return id;
}

bool ManualTimers::cancel(Id id) {
  std::lock_guard lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void ManualTimers::advance(Clock::Duration duration) {
  const auto end = clock_.now() + duration;
  for (;;) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > end) break;
      auto it = timers_.begin();
      if (it->first.first > clock_.now()) clock_.advance(it->first.first - clock_.now());
      callback = std::move(it->second);
      timers_.erase(it);
    }
    callback();
  }
  if (clock_.now() < end) clock_.advance(end - clock_.now());
}

size_t ManualTimers::armed() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace tolvera::platform::fake
