#pragma once
// The handle that the product's functions receive as "the application": the platform
// bundle, events to the pages, posting to the main thread, exit, the windows, native
// listeners and managed state.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/app_context.hpp"
#include "platform/app_events.hpp"
#include "platform/app_fatal.hpp"
#include "platform/app_state.hpp"
#include "platform/app_windows.hpp"

namespace tolvera::platform {

class Services;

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

  // ---- Windows ----
  // Positions are physical pixels of the virtual screen; sizes given to the window are
  // logical pixels, sizes read back are physical. Callable from any thread: the backend runs
  // each operation on the main thread and, called elsewhere, waits for its answer (so never
  // call one while the main thread waits for the caller). Handles without windows answer
  // "no windows" to everything.
  virtual std::vector<std::string> window_labels();
  // Creates a window from `config` (page of the app origin or a remote http(s) page);
  // refuses a label that exists.
  virtual std::expected<void, std::string> create_window(WindowConfig config);
  virtual std::expected<void, std::string> destroy_window(std::string_view label);
  virtual std::expected<void, std::string> show_window(std::string_view label);
  virtual std::expected<void, std::string> hide_window(std::string_view label);
  // Raises, unminimizes and focuses.
  virtual std::expected<void, std::string> focus_window(std::string_view label);
  virtual std::expected<void, std::string> center_window(std::string_view label);
  virtual std::expected<bool, std::string> window_visible(std::string_view label);
  virtual std::expected<void, std::string> set_window_title(std::string_view label,
                                                            std::string_view title);
  virtual std::expected<void, std::string> set_window_size(std::string_view label,
                                                           LogicalSize size);
  virtual std::expected<void, std::string> set_window_position(std::string_view label,
                                                               PhysicalPosition position);
  virtual std::expected<PhysicalPosition, std::string> window_outer_position(
      std::string_view label);
  virtual std::expected<PhysicalSize, std::string> window_outer_size(std::string_view label);
  virtual std::expected<PhysicalSize, std::string> window_inner_size(std::string_view label);
  virtual std::expected<double, std::string> window_scale_factor(std::string_view label);
  // The monitor holding most of the window; none when the window is on no monitor.
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor(
      std::string_view label);
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor();
  // Where the window takes pointer input: rectangles in logical pixels of its client area;
  // an empty list lets every click through, none restores the whole window.
  virtual std::expected<void, std::string> set_input_region(
      std::string_view label, std::optional<std::vector<LogicalRect>> region);
  // Diagnostics: runs `script` in the window's page and gives its value as JSON text.
  virtual std::expected<std::string, std::string> evaluate_script(std::string_view label,
                                                                  std::string_view script);
  // Diagnostics: the window's page as RGBA pixels.
  virtual std::expected<Snapshot, std::string> snapshot(std::string_view label);

  // ---- Native listeners ----
  // Calls `listener` on the main thread with the payload (JSON text) of every `event`
  // emitted natively or by a page. Gives the id for unlisten().
  virtual std::expected<uint64_t, std::string> listen(std::string_view event,
                                                      NativeListener listener);
  virtual void unlisten(uint64_t id);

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

}  // namespace tolvera::platform
