#pragma once
// An input hook driven by the test: events are injected from any thread and delivered on
// the thread inside run(), one at a time, as the real hook does. It can be told to fail.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>

#include "platform/input_hook.hpp"
#include "platform/sync.hpp"

namespace tolvera::platform::fake {

class FakeInputHook final : public InputHook {
 public:
  std::expected<void, InputHookError> run(InputListener& listener) override;
  void stop() override;

  // The next run() answers this error at once.
  void fail_next(InputHookError error);
  // Called first thing in every run(), on its thread.
  void on_run(std::function<void()> hook);
  // Delivers `event` through a running run() and waits until the listener returned; false
  // when no run() is delivering within `timeout`.
  bool inject(const InputEvent& event,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until a run() is delivering; false on time-out.
  bool wait_running(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // How many times run() was called.
  size_t runs() const;

 private:
  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::optional<InputHookError> failure_ TOLVERA_GUARDED_BY(mutex_);
  std::function<void()> on_run_ TOLVERA_GUARDED_BY(mutex_);
  std::deque<InputEvent> queue_ TOLVERA_GUARDED_BY(mutex_);
  uint64_t queued_ TOLVERA_GUARDED_BY(mutex_) = 0;
  uint64_t delivered_ TOLVERA_GUARDED_BY(mutex_) = 0;
  size_t runs_ TOLVERA_GUARDED_BY(mutex_) = 0;
  bool running_ TOLVERA_GUARDED_BY(mutex_) = false;
  bool stopped_ TOLVERA_GUARDED_BY(mutex_) = false;
};

}  // namespace tolvera::platform::fake
