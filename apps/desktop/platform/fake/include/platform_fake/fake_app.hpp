#pragma once
// A headless, deterministic application built from a real AppBuilder: it records emitted
// events, keeps the managed state, and runs main-thread jobs in order on the test's thread
// only when asked. Tests drive what the backend would deliver (second starts, window events,
// exit requests, commands).

#include <deque>
#include <optional>

#include "platform/app_framework.hpp"
#include "platform/sync.hpp"
#include "platform_fake/recording_app.hpp"

namespace tolvera::platform::fake {

class FakeApplication;

class FakeApp final : public RecordingApp {
 public:
  FakeApp(FakeApplication& owner, std::shared_ptr<StateRegistry> states,
          std::shared_ptr<Services> services)
      : RecordingApp(std::move(services)), owner_(owner), states_(std::move(states)) {}
  std::expected<void, std::string> run_on_main_thread(std::function<void()> job) override;
  void exit(int code) override;

 protected:
  const StateRegistry* states() const override { return states_.get(); }

 private:
  FakeApplication& owner_;
  std::shared_ptr<StateRegistry> states_;
};

class FakeApplication final : public Application {
 public:
  // The handle's services are the builder's (a FakeServices bundle in tests).
  explicit FakeApplication(AppBuilder builder, AppContext context = {});

  FakeApp& handle() override { return app_; }
  const AppBuilder& builder() const { return builder_; }
  const AppContext& context() const { return context_; }

  // start(), then run_pending() until an exit request passes. Errors when the setup hook
  // fails or when the loop would wait with nothing queued and no exit asked.
  std::expected<int, std::string> run(RunEventHandler on_run_event) override;

  // Runs the setup hook and sends Ready.
  std::expected<void, std::string> start(RunEventHandler on_run_event = {});
  // Runs queued jobs in order, including those they queue; returns how many ran.
  size_t run_pending();
  size_t pending() const;

  // What the backend would deliver on the main thread.
  void request_exit(std::optional<int> code);  // as if the last window went away: none
  void second_instance(std::vector<std::string> args, std::string cwd);
  void window_event(std::string_view label, WindowEvent& event);
  // Invokes the command handler; the answer, when given synchronously, is returned.
  std::optional<std::expected<CommandReply, std::string>> invoke(CommandInvocation invocation);
  void shortcut(std::string_view shortcut, bool pressed);

  bool exited() const { return exit_code_.has_value(); }
  std::optional<int> exit_code() const { return exit_code_; }
  // Every run event delivered, in order.
  const std::vector<RunEventKind>& run_events() const { return run_events_; }

  std::expected<void, std::string> post(std::function<void()> job);

 private:
  AppBuilder builder_;
  AppContext context_;
  FakeApp app_;
  RunEventHandler on_run_event_;
  std::vector<RunEventKind> run_events_;
  std::optional<int> exit_code_;
  mutable Mutex mutex_;
  std::deque<std::function<void()>> jobs_ TOLVERA_GUARDED_BY(mutex_);
};

}  // namespace tolvera::platform::fake
