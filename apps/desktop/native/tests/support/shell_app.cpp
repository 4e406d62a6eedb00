#include "support/shell_app.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace tolvera::test {

ShellApp::ShellApp(const std::filesystem::path& root)
    : ScriptedServices(root),
      RecordingApp(fake_.shared()),
      states_(make_app_builder(fake_.shared()).states()) {}

ShellApp::~ShellApp() {
  (void)fake_.services().runtime().shutdown(std::chrono::seconds(10));
}

void ShellApp::add_window(std::string label, ScriptedWindow window) {
  std::lock_guard lock(mutex_);
  windows_[std::move(label)] = window;
}

std::optional<ScriptedWindow> ShellApp::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ShellApp::calls() const {
  return log_.calls();
}

void ShellApp::note(std::string call) {
  log_.add(std::move(call));
}

void ShellApp::clear_calls() {
  log_.clear();
}

size_t ShellApp::run_pending() {
  size_t ran = 0;
  while (true) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(jobs_);
    }
    if (batch.empty()) return ran;
    for (auto& job : batch) job();
    ran += batch.size();
  }
}

void ShellApp::deliver(std::string_view event, std::string_view payload) {
  std::vector<platform::NativeListener> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, listener] : listeners_)
      if (name == event) targets.push_back(listener);
  }
  for (const auto& listener : targets) listener(payload);
}

std::expected<void, std::string> ShellApp::run_on_main_thread(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  return {};
}

void ShellApp::exit(int code) {
  note("exit " + std::to_string(code));
  exit_requested = code;
}

std::vector<std::string> ShellApp::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::expected<void, std::string> ShellApp::on_window(
    std::string_view label, std::string_view what,
    const std::function<void(ScriptedWindow&)>& change) {
  std::lock_guard lock(mutex_);
  log_.add(std::string(what) + " " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(std::string("window not found"));
  change(it->second);
  return {};
}

std::expected<void, std::string> ShellApp::show_window(std::string_view label) {
  return on_window(label, "show", [](ScriptedWindow& w) { w.visible = true; });
}
std::expected<void, std::string> ShellApp::hide_window(std::string_view label) {
  return on_window(label, "hide", [](ScriptedWindow& w) { w.visible = false; });
}
std::expected<void, std::string> ShellApp::focus_window(std::string_view label) {
  return on_window(label, "focus", [](ScriptedWindow&) {});
}
std::expected<void, std::string> ShellApp::center_window(std::string_view label) {
  return on_window(label, "center", [](ScriptedWindow&) {});
}
std::expected<bool, std::string> ShellApp::window_visible(std::string_view label) {
  auto w = window(label);
  if (!w) return std::unexpected(std::string("window not found"));
  return w->visible;
}
std::expected<void, std::string> ShellApp::set_window_size(std::string_view label,
                                                           platform::LogicalSize size) {
  std::string what = "size " + std::to_string(static_cast<int>(size.width)) + "x" +
                     std::to_string(static_cast<int>(size.height));
  return on_window(label, what, [](ScriptedWindow&) {});
}
std::expected<void, std::string> ShellApp::set_window_position(std::string_view label,
                                                               platform::PhysicalPosition at) {
  return on_window(label, "move", [at](ScriptedWindow& w) { w.position = at; });
}
std::expected<platform::PhysicalPosition, std::string> ShellApp::window_outer_position(
    std::string_view label) {
  auto w = window(label);
  if (!w) return std::unexpected(std::string("window not found"));
  return w->position;
}
std::expected<platform::PhysicalSize, std::string> ShellApp::window_outer_size(
    std::string_view label) {
  auto w = window(label);
  if (!w) return std::unexpected(std::string("window not found"));
  return w->size;
}
std::expected<std::optional<platform::Monitor>, std::string> ShellApp::current_monitor(
    std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = monitors.find(label);
  if (it == monitors.end()) return std::unexpected(std::string("no monitor"));
  return std::optional<platform::Monitor>(it->second);
}
std::expected<std::optional<platform::Monitor>, std::string> ShellApp::primary_monitor() {
  std::lock_guard lock(mutex_);
  return primary;
}

std::expected<uint64_t, std::string> ShellApp::listen(std::string_view event,
                                                      platform::NativeListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace_back(std::string(event), std::move(listener));
  log_.add("listen " + std::string(event));
  return listeners_.size();
}

std::expected<void, std::string> ShellApp::register_deep_link_scheme(std::string_view scheme) {
  note("register " + std::string(scheme));
  if (register_error) return std::unexpected(*register_error);
  return {};
}

std::expected<std::vector<std::string>, std::string> ShellApp::deep_link_start_urls() {
  note("start links");
  return platform::deep_links_at_start(launch_args, {"tolvera"});
}

bool ShellApp::deep_link_handle_args(const std::vector<std::string>& args) {
  note("hand over " + std::to_string(args.size() - (args.empty() ? 0 : 1)));
  if (auto link = platform::deep_link_in_args(args, {"tolvera"})) {
    std::string payload = nlohmann::json::array({*link}).dump();
    (void)run_on_main_thread([this, payload] { deliver("deep-link://new-url", payload); });
  }
  return true;
}

std::expected<void, std::string> ShellApp::register_global_shortcut(std::string_view shortcut) {
  note("shortcut " + std::string(shortcut));
  if (shortcut_error) return std::unexpected(*shortcut_error);
  return {};
}

}  // namespace tolvera::test
