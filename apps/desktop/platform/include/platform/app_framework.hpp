#pragma once
// The application framework as the product sees it: the handle that Parts receive as "the
// application", the builder that start-up fills (facilities, managed state, hooks) and the
// event loop that owns the main thread. Backends: GLib on Linux (windows come later), a
// deterministic headless fake for tests.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvera::platform {

class Services;

// Names the framework accepts: non-empty, only letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// ---- Fatal errors ----

// Reports a fatal error (a programming error or a failed start) and ends the process with
// abort(). The reporter installed by the application writes the log record first; without
// one the message goes to standard error.
using FatalReporter = void (*)(std::string_view message, const std::source_location& where);
void set_fatal_reporter(FatalReporter reporter);
[[noreturn]] void fatal_error(std::string_view message,
                              const std::source_location& where = std::source_location::current());

// ---- Events of the event loop and the windows ----

enum class RunEventKind {
  Ready,          // the loop runs; the setup hook has returned
  ExitRequested,  // someone asked the loop to end; may be prevented
  Exit,           // the loop is about to end
};

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> exit_code) : kind_(kind), exit_code_(exit_code) {}
  RunEventKind kind() const { return kind_; }
  // ExitRequested: the code the application asked for; none when the framework itself wants
  // to end (its last window went away).
  std::optional<int> exit_code() const { return exit_code_; }
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> exit_code_;
  bool prevented_ = false;
};

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Moved,    // x, y: new outer position, physical pixels
  Resized,  // width, height: new inner size, physical pixels
  Focused,  // focused: gained (true) or lost (false)
  ScaleFactorChanged,
  ThemeChanged,
  DragDrop,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind(kind) {}
  WindowEventKind kind;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool focused = false;
  // CloseRequested: keep the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// A native command invoked by a page.
struct CommandInvocation {
  std::string window_label;
  std::string command;
  std::string args_json;  // the arguments object as JSON text
};

// Answer to a command: JSON text on success, the error text otherwise. Called exactly once,
// from any thread.
using CommandResponder = std::function<void(std::expected<std::string, std::string>)>;

class App;

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using WindowEventHandler = std::function<void(App&, std::string_view label, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using CommandHandler = std::function<void(App&, CommandInvocation, CommandResponder)>;
// Arguments of the second start (program path first) and its working folder.
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using ShortcutHandler = std::function<void(App&, std::string_view shortcut, bool pressed)>;

// ---- Facilities ----

enum class Facility {
  SingleInstance,
  DeepLink,
  Dialog,
  Store,
  Opener,
  Clipboard,
  Updater,
  Process,
  Notification,
  GlobalShortcut,
};

std::string_view facility_name(Facility facility);

// ---- Managed state ----

// One value per type for the whole run, handed out by type to every thread. Values are
// never replaced or removed; each carries its own lock.
class StateRegistry {
 public:
  // False (and `value` dropped) when a value of T is already registered.
  template <class T>
  bool add(std::shared_ptr<T> value) {
    return add_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> find() const {
    return std::static_pointer_cast<T>(find_erased(typeid(T)));
  }
  // Registered types, in registration order.
  std::vector<std::type_index> order() const;

  bool add_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find_erased(std::type_index type) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  std::vector<std::type_index> order_;
};

// ---- The application handle ----

// Lives from the build of the application to the end of the process; threads may keep a
// reference to it.
class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<Services> services) : services_(std::move(services)) {}
  virtual ~App() = default;

  // The platform the application runs on. A handle made without one is a programming error
  // that ends the process here.
  Services& services(const std::source_location& where = std::source_location::current()) const;
  const std::shared_ptr<Services>& services_ptr() const { return services_; }

  // Sends `event` to every window and native listener. `payload_json` is serialised JSON
  // ("null" for no payload). Refuses an invalid name before sending anything.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string_view payload_json) = 0;
  // Sends `event` only to the windows with `label`.
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   std::string_view payload_json) = 0;

  // Queues `job` to run on the main thread, after the jobs queued before it. Fails once the
  // event loop has ended. Handles that only send events refuse.
  virtual std::expected<void, std::string> run_on_main_thread(std::function<void()> job);

  // Asks the event loop to end with `code`; the run-event handler sees the request first.
  // Handles without an event loop ignore it.
  virtual void exit(int code);

  // The managed value of T. A type that was never registered is a programming error that
  // ends the process.
  template <class T>
  T& state(const std::source_location& where = std::source_location::current()) const {
    std::shared_ptr<T> value = try_state<T>();
    if (!value) fatal_error(missing_state_message(typeid(T)), where);
    return *value;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    const StateRegistry* registry = states();
    return registry ? registry->find<T>() : nullptr;
  }

 protected:
  virtual const StateRegistry* states() const { return nullptr; }

 private:
  static std::string missing_state_message(const std::type_info& type);
  std::shared_ptr<Services> services_;
};

// ---- Building the application ----

// What the application is built from: its identity now; window, permission, updater and
// deep-link configuration join as the backends grow.
struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<std::string> deep_link_schemes;
};

class AppBuilder {
 public:
  AppBuilder();
  // The platform bundle the application's handle hands out.
  explicit AppBuilder(std::shared_ptr<Services> services);

  // Facilities start when the application is built, in the order registered.
  AppBuilder& single_instance(SecondInstanceHandler handler);
  AppBuilder& global_shortcuts(ShortcutHandler handler);
  AppBuilder& facility(Facility facility);

  // Registers the one value of T; false when T was registered before (the first stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_->add<T>(std::move(value));
  }
  template <class T>
  bool manage(T value) {
    return manage<T>(std::make_shared<T>(std::move(value)));
  }

  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& invoke_handler(CommandHandler handler);

  // Where the single-instance socket lives; defaults to the user's runtime folder.
  AppBuilder& single_instance_socket(std::string path);

  // Read back by the backends.
  const std::shared_ptr<Services>& services() const { return services_; }
  const std::vector<Facility>& facilities() const { return facilities_; }
  bool has_facility(Facility facility) const;
  const std::shared_ptr<StateRegistry>& states() const { return states_; }
  const SetupHook& setup_hook() const { return setup_; }
  const std::vector<WindowEventHandler>& window_event_handlers() const { return window_handlers_; }
  const CommandHandler& command_handler() const { return command_handler_; }
  const SecondInstanceHandler& second_instance_handler() const { return second_instance_; }
  const ShortcutHandler& shortcut_handler() const { return shortcut_handler_; }
  const std::optional<std::string>& single_instance_socket_path() const { return socket_path_; }

 private:
  std::shared_ptr<Services> services_;
  std::vector<Facility> facilities_;
  std::shared_ptr<StateRegistry> states_;
  SetupHook setup_;
  std::vector<WindowEventHandler> window_handlers_;
  CommandHandler command_handler_;
  SecondInstanceHandler second_instance_;
  ShortcutHandler shortcut_handler_;
  std::optional<std::string> socket_path_;
};

// A built application: its handle and its event loop.
class Application {
 public:
  virtual ~Application() = default;
  virtual App& handle() = 0;
  // Runs the event loop on the calling thread (the main thread): the setup hook once, then
  // posted jobs and events until an exit request passes. Returns the exit code, or the
  // setup hook's error.
  virtual std::expected<int, std::string> run(RunEventHandler on_run_event) = 0;
};

// Builds the application of the running backend and starts its facilities. With single-
// instance enforcement, a second start hands its arguments (`args`, program path first) and
// working folder to the running instance and ends its process with code 0 here.
std::expected<std::unique_ptr<Application>, std::string> build_application(
    AppBuilder builder, AppContext context, std::vector<std::string> args);

// ---- Single instance (Linux backend, exposed for tests) ----

// The socket of the running instance: $XDG_RUNTIME_DIR/<identifier>.sock, else one in a
// private folder under /tmp. No value when no private folder can be had.
std::optional<std::string> default_single_instance_socket(std::string_view identifier);

}  // namespace tolvera::platform
