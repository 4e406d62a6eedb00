#pragma once
// The handle that the product's functions receive as "the application": the platform
// bundle, events to the pages, posting to the main thread, exit, the windows, native
// listeners and managed state.

#include <chrono>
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
  // Sends `event` as emit() does, for an event of which only the newest matters: of the
  // events with this name and `key` sent within one frame, a window gets only the last.
  // Events whose every instance matters go through emit().
  virtual std::expected<void, std::string> emit_latest(std::string_view event, std::string_view key,
                                                       std::string_view payload_json) {
    (void)key;
    return emit(event, payload_json);
  }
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
  // The top-left corner of the client area, below the window manager's frame.
  virtual std::expected<PhysicalPosition, std::string> window_inner_position(
      std::string_view label);
  virtual std::expected<WindowFlags, std::string> window_flags(std::string_view label);
  virtual std::expected<void, std::string> set_window_resizable(std::string_view label,
                                                                bool resizable);
  // None lifts the minimum.
  virtual std::expected<void, std::string> set_window_min_size(std::string_view label,
                                                               std::optional<LogicalSize> size);
  virtual std::expected<void, std::string> maximize_window(std::string_view label);
  // The address the window's page shows now, and a new one for it to load.
  virtual std::expected<std::string, std::string> window_url(std::string_view label);
  virtual std::expected<void, std::string> load_window_url(std::string_view label,
                                                           std::string_view url);
  // The monitor holding the point; none when the point is on no monitor.
  virtual std::expected<std::optional<Monitor>, std::string> monitor_at(PhysicalPosition point);
  virtual std::expected<std::vector<Monitor>, std::string> monitors();
  // The pointer, in physical pixels of the virtual screen.
  virtual std::expected<PhysicalPosition, std::string> cursor_position();
  // What a polling pass needs in one call: each of `labels` that exists, with its geometry,
  // scale and states when visible, and the pointer when `cursor` and one of them is visible.
  // The X11 backend asks the server once for all of it; the default composes the calls above.
  virtual std::expected<DesktopGlance, std::string> window_glance(
      const std::vector<std::string_view>& labels, bool cursor);
  // What `window_glance` reads that can move a window's hit test (whether each window exists
  // and is mapped, its client area's place, the pointer), read from any thread without waiting
  // for the main thread: equal stamps mean none of it changed in between. None where the
  // backend cannot read it off the main thread (the default); a caller then glances.
  virtual std::optional<GlanceStamp> glance_stamp(const std::vector<std::string_view>& labels,
                                                  bool cursor);
  // Blocks the calling thread until what a stamp shows may have changed since the last stamp
  // read, `glance_wake` was called, or `longest` passed. False at once where the backend cannot
  // tell (the default): the caller then keeps its own pace. One waiting thread at a time.
  virtual bool glance_wait(std::chrono::milliseconds longest);
  // Any thread: ends a `glance_wait`, now or the next one (the caller's own state changed).
  virtual void glance_wake();
  // Where the window takes pointer input: rectangles in logical pixels of its client area;
  // an empty list lets every click through, none restores the whole window.
  virtual std::expected<void, std::string> set_input_region(
      std::string_view label, std::optional<std::vector<LogicalRect>> region);
  // Draws `board` in a window made with `caption_board` or `caption_overlay` set, replacing
  // what it showed; answers where it stands as laid out now.
  virtual std::expected<CaptionBoardPlace, std::string> show_caption_board(std::string_view label,
                                                                           CaptionBoard board);
  // Diagnostics: runs `script` in the window's page and gives its value as JSON text.
  virtual std::expected<std::string, std::string> evaluate_script(std::string_view label,
                                                                  std::string_view script);
  // Diagnostics: the window's page as RGBA pixels.
  virtual std::expected<Snapshot, std::string> snapshot(std::string_view label);

  // ---- Desktop facilities ----
  // Callable from any thread. Page text passes through these as data only: an address is
  // handed to the system's handler as one argument, never through a shell; a notification's
  // body is never read as markup. Handles without the facility answer why not.
  // Opens `url` with the user's default handler for its scheme (the browser for http(s)).
  virtual std::expected<void, std::string> open_url(std::string_view url);
  // Puts `text` on the system clipboard as plain text.
  virtual std::expected<void, std::string> write_clipboard_text(std::string_view text);
  // Shows a system notification with a plain-text title and body.
  virtual std::expected<void, std::string> show_notification(std::string_view title,
                                                             std::string_view body);

  // ---- Native listeners ----
  // Calls `listener` on the main thread with the payload (JSON text) of every `event`
  // emitted natively or by a page. Gives the id for unlisten().
  virtual std::expected<uint64_t, std::string> listen(std::string_view event,
                                                      NativeListener listener);
  virtual void unlisten(uint64_t id);

  // ---- Deep links and global shortcuts ----
  // Makes this program the desktop's handler of `scheme` links (idempotent).
  virtual std::expected<void, std::string> register_deep_link_scheme(std::string_view scheme);
  // The links of a registered scheme that this process was started with.
  virtual std::expected<std::vector<std::string>, std::string> deep_link_start_urls();
  // A second start's arguments (program path first): when they are exactly one link of a
  // registered scheme, raises "deep-link://new-url" (a JSON array of that one link) to the
  // native listeners. False when the application has no deep-link facility.
  virtual bool deep_link_handle_args(const std::vector<std::string>& args);
  // Registers a desktop-wide shortcut such as "Ctrl+Alt+L"; its presses reach the builder's
  // shortcut handler. An error when the desktop refuses it or another program holds it.
  virtual std::expected<void, std::string> register_global_shortcut(std::string_view shortcut);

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
