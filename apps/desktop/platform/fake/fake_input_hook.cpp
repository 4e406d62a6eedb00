#include "platform_fake/fake_input_hook.hpp"

namespace tolvera::platform::fake {

std::expected<void, InputHookError> FakeInputHook::run(InputListener& listener) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++runs_;
    hook = on_run_;
  }
  if (hook) hook();
  std::unique_lock lock(mutex_);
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
    changed_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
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
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

void FakeInputHook::fail_next(InputHookError error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void FakeInputHook::on_run(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_run_ = std::move(hook);
}

bool FakeInputHook::inject(const InputEvent& event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return running_ || stopped_; }) || !running_) {
    return false;
  }
  queue_.push_back(event);
  uint64_t ticket = ++queued_;
  changed_.notify_all();
  return changed_.wait_for(lock, timeout, [&] { return delivered_ >= ticket; });
}

bool FakeInputHook::wait_running(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return running_; });
}

size_t FakeInputHook::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace tolvera::platform::fake
