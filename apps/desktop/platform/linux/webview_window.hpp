#pragma once
// One window of the host as GTK and GDK know it: the window set up from its configuration,
// and its place, size, monitor and states read back in physical pixels. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "platform/app_context.hpp"
#include "platform/app_windows.hpp"

namespace tolvera::platform::linux_backend {

// Applies what `config` says of the window itself (title, decorations, size, hints,
// background) to `window`, which holds `view`.
void configure_window(GtkWindow* window, WebKitWebView* view, const WindowConfig& config);

// The monitor the window is on; the primary or first one before it is on any.
GdkMonitor* window_monitor(GtkWidget* window);
Monitor describe_monitor(GdkMonitor* monitor);
WindowFlags window_state_flags(GtkWidget* window);
// The frame's position and size, decorations included.
std::pair<PhysicalPosition, PhysicalSize> window_frame(GtkWidget* window);
PhysicalSize window_inner_size(GtkWidget* window);
PhysicalPosition window_inner_position(GtkWidget* window);

// A web view snapshot's pixels as RGBA rows.
Snapshot snapshot_pixels(cairo_surface_t* surface);

}  // namespace tolvera::platform::linux_backend
