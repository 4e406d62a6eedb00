#pragma once
// One window of the host as GTK and GDK know it: the window set up from its configuration,
// and its place, size, monitor and states read back in physical pixels. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <utility>

#include "platform/app_context.hpp"
#include "platform/app_windows.hpp"
#include "platform/first_frame.hpp"

namespace tolvera::platform::linux_backend {

// What the host asked of a window's size, logical pixels.
struct SizeState {
  // Least size of a resizable window.
  std::optional<std::pair<int, int>> min_size;
  // A resize the server has not made yet: the size it was asked from and the size asked for.
  // Reads answer the size asked for, as the placement that follows a resize needs; the
  // server's report of either a new size or the one asked for ends it.
  struct Resize {
    std::pair<int, int> from, to;
  };
  std::optional<Resize> resizing;
};

// Applies what `config` says of the window itself (title, decorations, default size,
// background) to `window`; the size hints come from `apply_size_hints`, the view's part from
// `configure_view`.
void configure_window(GtkWindow* window, const WindowConfig& config);
// The background `config` gives the page of a window, under what the page draws.
void configure_view(WebKitWebView* view, const WindowConfig& config);
// Draws `look` under `window`'s children from now on, its role "loading" meanwhile.
void draw_loading_look_under(GtkWidget* window, const WindowConfig::LoadingLook& look);
// Ends that once `view` (a child of `window`) has drawn, so no empty frame shows between.
void end_loading_look_when_drawn(GtkWidget* window, GtkWidget* view);
// Paints `window` (mapped, in its loading look) now rather than at the main loop's
// next frame: the loop only turns once every window's web view is made.
void paint_loading_window(GtkWidget* window);

// Where `window` (mapped in `config`'s loading look) stands and how it looks, for the
// launcher's next start.
FirstWindowLook first_window_look(GtkWidget* window, const WindowConfig& config);

// The manager's size hints for a window of `size`.
void apply_size_hints(GtkWindow* window, bool resizable, const SizeState& sizing,
                      std::pair<int, int> size);
// The window's size in logical pixels, a resize the server has not made yet included.
std::pair<int, int> logical_size(GtkWindow* window, const SizeState& sizing);

// The monitor the window is on; the primary or first one before it is on any.
GdkMonitor* window_monitor(GtkWidget* window);
Monitor describe_monitor(GdkMonitor* monitor);
WindowFlags window_state_flags(GtkWidget* window);
// The frame's position and size, decorations included.
std::pair<PhysicalPosition, PhysicalSize> window_frame(GtkWidget* window, const SizeState& sizing);
PhysicalSize window_inner_size(GtkWidget* window, const SizeState& sizing);
PhysicalPosition window_inner_position(GtkWidget* window);

// A web view snapshot's pixels as RGBA rows.
Snapshot snapshot_pixels(cairo_surface_t* surface);

}  // namespace tolvera::platform::linux_backend
