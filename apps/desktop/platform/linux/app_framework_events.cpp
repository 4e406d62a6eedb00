// The portable pieces of the framework: event names, managed state, the builder and the
// fatal-error path. The backends build on them.
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/app_framework.hpp"
#include "platform/sync.hpp"

namespace tolvera::platform {
namespace {

std::atomic<FatalReporter> g_fatal_reporter{nullptr};

std::string demangled(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type.name();
  std::free(name);
  return out;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void set_fatal_reporter(FatalReporter reporter) {
  g_fatal_reporter.store(reporter);
}

void fatal_error(std::string_view message, const std::source_location& where) {
  if (FatalReporter reporter = g_fatal_reporter.load()) {
    reporter(message, where);
  } else {
    std::fprintf(stderr, "fatal error at %s:%u:%u: %.*s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
                 static_cast<int>(message.size()), message.data());
  }
  std::abort();
}

std::string_view facility_name(Facility facility) {
  switch (facility) {
    case Facility::SingleInstance:
      return "single-instance";
    case Facility::DeepLink:
      return "deep-link";
    case Facility::Dialog:
      return "dialog";
    case Facility::Store:
      return "store";
    case Facility::Opener:
      return "opener";
    case Facility::Clipboard:
      return "clipboard";
    case Facility::Updater:
      return "updater";
    case Facility::Process:
      return "process";
    case Facility::Notification:
      return "notification";
    case Facility::GlobalShortcut:
      return "global-shortcut";
  }
  return "?";
}

bool StateRegistry::add_erased(std::type_index type, std::shared_ptr<void> value) {
  MutexLock lock(mutex_);
  if (values_.contains(type)) return false;
  values_.emplace(type, std::move(value));
  order_.push_back(type);
  return true;
}

std::shared_ptr<void> StateRegistry::find_erased(std::type_index type) const {
  MutexLock lock(mutex_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

std::vector<std::type_index> StateRegistry::order() const {
  MutexLock lock(mutex_);
  return order_;
}

std::expected<void, std::string> App::run_on_main_thread(std::function<void()>) {
  return std::unexpected(std::string("this application handle has no main thread"));
}

void App::exit(int) {}

namespace {
std::unexpected<std::string> no_windows() {
  return std::unexpected(std::string("no windows"));
}
}  // namespace

std::vector<std::string> App::window_labels() {
  return {};
}
std::expected<void, std::string> App::create_window(WindowConfig) {
  return no_windows();
}
std::expected<void, std::string> App::destroy_window(std::string_view) {
  return no_windows();
}
std::expected<void, std::string> App::show_window(std::string_view) {
  return no_windows();
}
std::expected<void, std::string> App::hide_window(std::string_view) {
  return no_windows();
}
std::expected<void, std::string> App::focus_window(std::string_view) {
  return no_windows();
}
std::expected<void, std::string> App::center_window(std::string_view) {
  return no_windows();
}
std::expected<bool, std::string> App::window_visible(std::string_view) {
  return no_windows();
}
std::expected<void, std::string> App::set_window_title(std::string_view, std::string_view) {
  return no_windows();
}
std::expected<void, std::string> App::set_window_size(std::string_view, LogicalSize) {
  return no_windows();
}
std::expected<void, std::string> App::set_window_position(std::string_view, PhysicalPosition) {
  return no_windows();
}
std::expected<PhysicalPosition, std::string> App::window_outer_position(std::string_view) {
  return no_windows();
}
std::expected<PhysicalSize, std::string> App::window_outer_size(std::string_view) {
  return no_windows();
}
std::expected<PhysicalSize, std::string> App::window_inner_size(std::string_view) {
  return no_windows();
}
std::expected<double, std::string> App::window_scale_factor(std::string_view) {
  return no_windows();
}
std::expected<std::optional<Monitor>, std::string> App::current_monitor(std::string_view) {
  return no_windows();
}
std::expected<std::optional<Monitor>, std::string> App::primary_monitor() {
  return no_windows();
}
std::expected<void, std::string> App::set_input_region(std::string_view,
                                                       std::optional<std::vector<LogicalRect>>) {
  return no_windows();
}
std::expected<CaptionBoardPlace, std::string> App::show_caption_board(std::string_view,
                                                                      CaptionBoard) {
  return no_windows();
}
std::expected<PhysicalPosition, std::string> App::window_inner_position(std::string_view) {
  return no_windows();
}
std::expected<WindowFlags, std::string> App::window_flags(std::string_view) {
  return no_windows();
}
std::expected<void, std::string> App::set_window_resizable(std::string_view, bool) {
  return no_windows();
}
std::expected<void, std::string> App::set_window_min_size(std::string_view,
                                                          std::optional<LogicalSize>) {
  return no_windows();
}
std::expected<void, std::string> App::maximize_window(std::string_view) {
  return no_windows();
}
std::expected<std::string, std::string> App::window_url(std::string_view) {
  return no_windows();
}
std::expected<void, std::string> App::load_window_url(std::string_view, std::string_view) {
  return no_windows();
}
std::expected<std::optional<Monitor>, std::string> App::monitor_at(PhysicalPosition) {
  return no_windows();
}
std::expected<std::vector<Monitor>, std::string> App::monitors() {
  return no_windows();
}
std::expected<PhysicalPosition, std::string> App::cursor_position() {
  return no_windows();
}
std::expected<DesktopGlance, std::string> App::window_glance(
    const std::vector<std::string_view>& labels, bool cursor) {
  const std::vector<std::string> existing = window_labels();
  DesktopGlance out;
  bool any_visible = false;
  for (std::string_view label : labels) {
    if (std::find(existing.begin(), existing.end(), label) == existing.end()) continue;
    WindowGlance& w = out.windows.emplace_back();
    w.label = std::string(label);
    auto visible = window_visible(label);
    w.visible = visible && *visible;
    if (!w.visible) continue;
    any_visible = true;
    auto value = [](auto result) {
      return result ? std::optional(std::move(*result)) : std::nullopt;
    };
    w.outer_position = value(window_outer_position(label));
    w.outer_size = value(window_outer_size(label));
    w.inner_position = value(window_inner_position(label));
    w.scale_factor = value(window_scale_factor(label));
    w.flags = value(window_flags(label));
  }
  if (cursor && any_visible)
    if (auto at = cursor_position()) out.cursor = *at;
  return out;
}
std::optional<GlanceStamp> App::glance_stamp(const std::vector<std::string_view>&, bool) {
  return std::nullopt;
}
bool App::glance_wait(std::chrono::milliseconds) {
  return false;
}
void App::glance_wake() {}
std::expected<std::string, std::string> App::evaluate_script(std::string_view, std::string_view) {
  return no_windows();
}
std::expected<Snapshot, std::string> App::snapshot(std::string_view) {
  return no_windows();
}
std::expected<uint64_t, std::string> App::listen(std::string_view, NativeListener) {
  return std::unexpected(std::string("no event loop"));
}
void App::unlisten(uint64_t) {}
std::expected<void, std::string> App::register_deep_link_scheme(std::string_view) {
  return std::unexpected(std::string("no deep-link facility"));
}
std::expected<std::vector<std::string>, std::string> App::deep_link_start_urls() {
  return std::unexpected(std::string("no deep-link facility"));
}
bool App::deep_link_handle_args(const std::vector<std::string>&) {
  return false;
}
std::expected<void, std::string> App::register_global_shortcut(std::string_view) {
  return std::unexpected(std::string("no global-shortcut facility"));
}

std::optional<std::string> deep_link_in_args(const std::vector<std::string>& args,
                                             const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  const std::string& link = args[1];
  for (const auto& scheme : schemes)
    if (link.size() > scheme.size() && link.starts_with(scheme) && link[scheme.size()] == ':')
      return link;
  return std::nullopt;
}

std::vector<std::string> deep_links_at_start(const std::vector<std::string>& args,
                                             const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (size_t i = 1; i < args.size(); ++i)
    for (const auto& scheme : schemes)
      if (args[i].size() > scheme.size() && args[i].starts_with(scheme) &&
          args[i][scheme.size()] == ':')
        links.push_back(args[i]);
  return links;
}

std::string App::missing_state_message(const std::type_info& type) {
  return "state not managed: " + demangled(type);
}

AppBuilder::AppBuilder() : states_(std::make_shared<StateRegistry>()) {}

AppBuilder::AppBuilder(std::shared_ptr<Services> services)
    : services_(std::move(services)), states_(std::make_shared<StateRegistry>()) {}

Services& App::services(const std::source_location& where) const {
  if (!services_) fatal_error("this application handle has no platform services", where);
  return *services_;
}

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler handler) {
  second_instance_ = std::move(handler);
  return facility(Facility::SingleInstance);
}

AppBuilder& AppBuilder::global_shortcuts(ShortcutHandler handler) {
  shortcut_handler_ = std::move(handler);
  return facility(Facility::GlobalShortcut);
}

AppBuilder& AppBuilder::facility(Facility f) {
  if (!has_facility(f)) facilities_.push_back(f);
  return *this;
}

bool AppBuilder::has_facility(Facility f) const {
  for (Facility have : facilities_)
    if (have == f) return true;
  return false;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  window_handlers_.push_back(std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::single_instance_socket(std::string path) {
  socket_path_ = std::move(path);
  return *this;
}

}  // namespace tolvera::platform
