#pragma once
// Building the application: what start-up registers (facilities, managed state, hooks and
// handlers) and the built application whose event loop owns the main thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_events.hpp"
#include "platform/app_facilities.hpp"
#include "platform/app_handle.hpp"
#include "platform/app_state.hpp"

namespace tolvera::platform {

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using WindowEventHandler = std::function<void(App&, std::string_view label, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using CommandHandler = std::function<void(App&, CommandInvocation, CommandResponder)>;
// Arguments of the second start (program path first) and its working folder.
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using ShortcutHandler = std::function<void(App&, std::string_view shortcut, bool pressed)>;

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
  // Before `run`: the window `label` shows at once in its loading look, before any page is
  // made; its page appears in it when the window is asked to show, and a hide takes it away
  // as it takes any window. Nothing for a window without a loading look.
  virtual void show_loading_look(std::string_view label) { (void)label; }
};

}  // namespace tolvera::platform
