// The portable pieces of the framework: event names, managed state, the builder and the
// fatal-error path. The backends build on them.
#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/app_framework.hpp"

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
  std::lock_guard lock(mutex_);
  if (values_.contains(type)) return false;
  values_.emplace(type, std::move(value));
  order_.push_back(type);
  return true;
}

std::shared_ptr<void> StateRegistry::find_erased(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

std::vector<std::type_index> StateRegistry::order() const {
  std::lock_guard lock(mutex_);
  return order_;
}

std::expected<void, std::string> App::run_on_main_thread(std::function<void()>) {
  return std::unexpected(std::string("this application handle has no main thread"));
}

void App::exit(int) {}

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
