#include "platform_fake/fake_app.hpp"

namespace tolvera::platform::fake {

std::expected<void, std::string> FakeApp::run_on_main_thread(std::function<void()> job) {
  return owner_.post(std::move(job));
}

void FakeApp::exit(int code) {
  FakeApplication* owner = &owner_;
  (void)owner_.post([owner, code] { owner->request_exit(code); });
}

FakeApplication::FakeApplication(AppBuilder builder, AppContext context)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      app_(*this, builder_.states(), builder_.services()) {}

std::expected<void, std::string> FakeApplication::post(std::function<void()> job) {
  MutexLock lock(mutex_);
  if (exit_code_) return std::unexpected(std::string("the event loop has ended"));
  jobs_.push_back(std::move(job));
  return {};
}

std::expected<void, std::string> FakeApplication::start(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  if (builder_.setup_hook()) {
    auto done = builder_.setup_hook()(app_);
    if (!done) return done;
  }
  RunEvent ready(RunEventKind::Ready, std::nullopt);
  run_events_.push_back(RunEventKind::Ready);
  if (on_run_event_) on_run_event_(app_, ready);
  return {};
}

size_t FakeApplication::run_pending() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mutex_);
      if (jobs_.empty() || exit_code_) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

size_t FakeApplication::pending() const {
  MutexLock lock(mutex_);
  return jobs_.size();
}

std::expected<int, std::string> FakeApplication::run(RunEventHandler on_run_event) {
  auto started = start(std::move(on_run_event));
  if (!started) return std::unexpected(started.error());
  while (!exit_code_) {
    if (run_pending() == 0 && !exit_code_)
      return std::unexpected(std::string("the event loop went idle without an exit request"));
  }
  return *exit_code_;
}

void FakeApplication::request_exit(std::optional<int> code) {
  if (exit_code_) return;
  RunEvent request(RunEventKind::ExitRequested, code);
  run_events_.push_back(RunEventKind::ExitRequested);
  if (on_run_event_) on_run_event_(app_, request);
  if (request.exit_prevented()) return;
  RunEvent exit(RunEventKind::Exit, code.value_or(0));
  run_events_.push_back(RunEventKind::Exit);
  if (on_run_event_) on_run_event_(app_, exit);
  MutexLock lock(mutex_);
  exit_code_ = code.value_or(0);
  jobs_.clear();
}

void FakeApplication::second_instance(std::vector<std::string> args, std::string cwd) {
  if (const auto& handler = builder_.second_instance_handler())
    handler(app_, std::move(args), std::move(cwd));
}

void FakeApplication::window_event(std::string_view label, WindowEvent& event) {
  for (const auto& handler : builder_.window_event_handlers()) handler(app_, label, event);
}

std::optional<std::expected<CommandReply, std::string>> FakeApplication::invoke(
    CommandInvocation invocation) {
  std::optional<std::expected<CommandReply, std::string>> answer;
  if (!builder_.command_handler()) return answer;
  auto slot = std::make_shared<std::optional<std::expected<CommandReply, std::string>>>();
  builder_.command_handler()(
      app_, std::move(invocation),
      [slot](std::expected<CommandReply, std::string> a) { *slot = std::move(a); });
  return *slot;
}

void FakeApplication::shortcut(std::string_view shortcut, bool pressed) {
  if (const auto& handler = builder_.shortcut_handler()) handler(app_, shortcut, pressed);
}

}  // namespace tolvera::platform::fake
