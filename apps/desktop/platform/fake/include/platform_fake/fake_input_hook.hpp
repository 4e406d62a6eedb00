#pragma once
// An input hook driven by the test: events are injected from any thread and delivered on
// the thread inside run(), one at a time, as the real hook does. It can be told to fail.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/input_hook.hpp"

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
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<InputHookError> failure_;
  std::function<void()> on_run_;
  std::deque<InputEvent> queue_;
  uint64_t queued_ = 0;
  uint64_t delivered_ = 0;
  size_t runs_ = 0;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace tolvera::platform::fake
