#pragma once
// The windows of the Linux backend: GTK 3 windows holding WebKitGTK views that share one web
// context, the app origin's scheme handler, the navigation and permission policies, and the
// bridge between app pages and native code. Main thread only (checked in debug builds:
// main_thread.hpp).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_context.hpp"
#include "platform/app_events.hpp"
#include "platform/app_windows.hpp"

namespace tolvera::platform::linux_backend {

class X11Watch;

struct HostHooks {
  // An application command from a page (anything not named "plugin:...").
  std::function<void(CommandInvocation, CommandResponder)> command;
  // Window events go through the application's handlers first.
  std::function<void(std::string_view label, WindowEvent&)> window_event;
  // An event a page emitted: the host has delivered it to the pages; native listeners next.
  std::function<void(std::string_view event, std::string_view payload_json)> page_emit;
  // The last window went away.
  std::function<void()> last_window_closed;
  // Runs a job on the main thread later (answers to the pages arrive from any thread).
  std::function<bool(std::function<void()>)> post;
  // Told the display and each window's X id as it is realized and unrealized (X11 only).
  std::shared_ptr<X11Watch> watch;
};

class WindowHost {
 public:
  // Opens the display; an error when there is none.
  static std::expected<std::unique_ptr<WindowHost>, std::string> create(const AppContext& context,
                                                                        HostHooks hooks);
  virtual ~WindowHost() = default;

  virtual std::expected<void, std::string> create_window(const WindowConfig& config) = 0;
  // Maps `config`'s window at once in its loading look, before its web view (or any other)
  // is made; `create_window` then makes the rest of it. Its page shows in it once the window
  // is asked to show, the look staying under it until the page has drawn.
  virtual void show_loading_look(const WindowConfig& config) = 0;
  virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;
  virtual std::vector<std::string> labels() const = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> center(std::string_view label) = 0;
  virtual std::expected<bool, std::string> visible(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_title(std::string_view label,
                                                     std::string_view title) = 0;
  // Reads that follow answer the new size at once, though the display applies it later.
  virtual std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) = 0;
  virtual std::expected<void, std::string> set_position(std::string_view label,
                                                        PhysicalPosition position) = 0;
  virtual std::expected<PhysicalPosition, std::string> outer_position(std::string_view label) = 0;
  virtual std::expected<PhysicalSize, std::string> outer_size(std::string_view label) = 0;
  virtual std::expected<PhysicalSize, std::string> inner_size(std::string_view label) = 0;
  virtual std::expected<double, std::string> scale_factor(std::string_view label) = 0;
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor(
      std::string_view label) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::expected<PhysicalPosition, std::string> inner_position(std::string_view label) = 0;
  virtual std::expected<WindowFlags, std::string> flags(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_resizable(std::string_view label,
                                                         bool resizable) = 0;
  virtual std::expected<void, std::string> set_min_size(std::string_view label,
                                                        std::optional<LogicalSize> size) = 0;
  virtual std::expected<void, std::string> maximize(std::string_view label) = 0;
  virtual std::expected<std::string, std::string> url(std::string_view label) = 0;
  virtual std::expected<void, std::string> load_url(std::string_view label,
                                                    std::string_view url) = 0;
  virtual std::optional<Monitor> monitor_at(PhysicalPosition point) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::expected<PhysicalPosition, std::string> cursor_position() = 0;
  // For each of `labels` that exists: visibility, and geometry, scale and states when
  // visible; the pointer when `cursor` and one of them is visible. One round trip to the X
  // server at most, whatever the number of windows.
  virtual DesktopGlance glance(const std::vector<std::string_view>& labels, bool cursor) = 0;
  virtual std::expected<void, std::string> set_input_region(
      std::string_view label, const std::optional<std::vector<LogicalRect>>& region) = 0;
  virtual std::expected<CaptionBoardPlace, std::string> show_caption_board(std::string_view label,
                                                                           CaptionBoard board) = 0;
  // Asynchronous: `done` runs on the main thread.
  virtual void evaluate_script(
      std::string_view label, std::string_view script,
      std::function<void(std::expected<std::string, std::string>)> done) = 0;
  virtual void snapshot(std::string_view label,
                        std::function<void(std::expected<Snapshot, std::string>)> done) = 0;

  // Delivers an event to the app pages listening for it: every window, or those labelled.
  // Within one frame of a page, a `latest_key` event replaces the one of the same name and key
  // it has not been given yet.
  virtual void emit(std::optional<std::string_view> label, std::string_view event,
                    std::string_view payload_json,
                    std::optional<std::string_view> latest_key = std::nullopt) = 0;
};

}  // namespace tolvera::platform::linux_backend
