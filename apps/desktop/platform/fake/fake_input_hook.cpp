#include "platform_fake/fake_input_hook.hpp"

namespace tolvera::platform::fake {

std::expected<void, InputHookError> FakeInputHook::run(InputListener& listener) {
  std::function<void()> hook;
  {
    MutexLock lock(mutex_);
    ++runs_;
    hook = on_run_;
  }
  if (hook) hook();
  MutexLock lock(mutex_);
  if (failure_) {
    auto error = std::move(*failure_);
    failure_.reset();
    changed_.notify_all();
    return std::unexpected(std::move(error));
  }
  if (stopped_) return {};
  running_ = true;
  lock.unlock();
  listener.installed();
  lock.lock();
  changed_.notify_all();
  for (;;) {
    lock.wait(changed_, [&]() TOLVERA_REQUIRES(mutex_) { return stopped_ || !queue_.empty(); });
    if (queue_.empty()) break;
    InputEvent event = queue_.front();
    queue_.pop_front();
    lock.unlock();
    listener.on_input(event);
    lock.lock();
    ++delivered_;
    changed_.notify_all();
  }
  running_ = false;
  changed_.notify_all();
  return {};
}

void FakeInputHook::stop() {
  MutexLock lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

void FakeInputHook::fail_next(InputHookError error) {
  MutexLock lock(mutex_);
  failure_ = std::move(error);
}

void FakeInputHook::on_run(std::function<void()> hook) {
  MutexLock lock(mutex_);
  on_run_ = std::move(hook);
}

bool FakeInputHook::inject(const InputEvent& event, std::chrono::milliseconds timeout) {
  MutexLock lock(mutex_);
  if (!lock.wait_for(changed_, timeout,
                     [&]() TOLVERA_REQUIRES(mutex_) { return running_ || stopped_; }) ||
      !running_) {
    return false;
  }
  queue_.push_back(event);
  uint64_t ticket = ++queued_;
  changed_.notify_all();
  return lock.wait_for(changed_, timeout,
                       [&]() TOLVERA_REQUIRES(mutex_) { return delivered_ >= ticket; });
}

bool FakeInputHook::wait_running(std::chrono::milliseconds timeout) {
  MutexLock lock(mutex_);
  return lock.wait_for(changed_, timeout, [&]() TOLVERA_REQUIRES(mutex_) { return running_; });
}

size_t FakeInputHook::runs() const {
  MutexLock lock(mutex_);
  return runs_;
}

}  // namespace tolvera::platform::fake
