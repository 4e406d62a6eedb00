#pragma once
// An application handle for shell tests: the managed states start-up registers (over a
// FakeServices bundle), scripted windows that record what was asked of them, native
// listeners, a deep-link facility and a global-shortcut registry, and main-thread jobs that
// run when the test says. Every request lands in one ordered log.
//
// Thread contract: the test's thread drives it; emit and the logs may be used from any thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_framework.hpp"
#include "platform_fake/fake_services.hpp"
#include "platform_fake/recording_app.hpp"
#include "support/scripted_app.hpp"

namespace tolvera::test {

struct ScriptedWindow {
  bool visible = true;
  platform::PhysicalPosition position = {};
  platform::PhysicalSize size = {400, 100};
};

class ShellApp final : private ScriptedServices, public platform::fake::RecordingApp {
 public:
  // `root`: the test's folder for the fake services.
  explicit ShellApp(const std::filesystem::path& root);
  // Work still queued or running reaches into this handle: it ends before the handle goes.
  ~ShellApp() override;

  platform::fake::FakeServices& fake() { return fake_; }

  // Windows that exist; others answer "window not found".
  void add_window(std::string label, ScriptedWindow window = {});
  std::optional<ScriptedWindow> window(std::string_view label) const;
  // Window requests and facility calls, in order ("show main", "register tolvera", ...).
  std::vector<std::string> calls() const;
  void note(std::string call);  // a test's own marker in the same log
  void clear_calls();

  // Deep-link facility: the launch arguments (program path first), whether registration
  // fails, and what a second start handed over.
  std::vector<std::string> launch_args = {"tolvera"};
  std::optional<std::string> register_error;
  // Global shortcuts: the error a registration answers, none for success.
  std::optional<std::string> shortcut_error;
  std::optional<int> exit_requested;

  // Runs queued main-thread jobs (also those they queue); how many ran.
  size_t run_pending();
  // Calls the native listeners of `event`.
  void deliver(std::string_view event, std::string_view payload);

  std::expected<void, std::string> run_on_main_thread(std::function<void()> job) override;
  void exit(int code) override;
  std::vector<std::string> window_labels() override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> center_window(std::string_view label) override;
  std::expected<bool, std::string> window_visible(std::string_view label) override;
  std::expected<void, std::string> set_window_size(std::string_view label,
                                                   platform::LogicalSize size) override;
  std::expected<void, std::string> set_window_position(std::string_view label,
                                                       platform::PhysicalPosition at) override;
  std::expected<platform::PhysicalPosition, std::string> window_outer_position(
      std::string_view label) override;
  std::expected<platform::PhysicalSize, std::string> window_outer_size(
      std::string_view label) override;
  std::expected<std::optional<platform::Monitor>, std::string> current_monitor(
      std::string_view label) override;
  std::expected<std::optional<platform::Monitor>, std::string> primary_monitor() override;
  std::expected<uint64_t, std::string> listen(std::string_view event,
                                              platform::NativeListener listener) override;
  std::expected<void, std::string> register_deep_link_scheme(std::string_view scheme) override;
  std::expected<std::vector<std::string>, std::string> deep_link_start_urls() override;
  bool deep_link_handle_args(const std::vector<std::string>& args) override;
  std::expected<void, std::string> register_global_shortcut(std::string_view shortcut) override;

  // Monitors the window queries answer: the current one per label, the primary one.
  std::map<std::string, platform::Monitor, std::less<>> monitors;
  std::optional<platform::Monitor> primary;

 protected:
  const platform::StateRegistry* states() const override { return states_.get(); }

 private:
  std::expected<void, std::string> on_window(std::string_view label, std::string_view what,
                                             const std::function<void(ScriptedWindow&)>& change);

  std::shared_ptr<platform::StateRegistry> states_;
  mutable std::mutex mutex_;
  std::map<std::string, ScriptedWindow, std::less<>> windows_;
  CallLog log_;
  std::vector<std::function<void()>> jobs_;
  std::vector<std::pair<std::string, platform::NativeListener>> listeners_;
};

}  // namespace tolvera::test
