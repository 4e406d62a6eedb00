#include "webview_window.hpp"

#include <cmath>
#include <cstdint>

namespace tolvera::platform::linux_backend {

void configure_window(GtkWindow* gw, const WindowConfig& config) {
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_decorated(gw, config.decorations);
  gtk_window_set_keep_above(gw, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, config.skip_taskbar);
  gtk_window_set_focus_on_map(gw, config.focus);
  if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  const int width = static_cast<int>(std::lround(config.width));
  const int height = static_cast<int>(std::lround(config.height));
  gtk_window_set_default_size(gw, width, height);
  GtkWidget* win = GTK_WIDGET(gw);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual && !gtk_widget_get_realized(win)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }
}

void configure_view(WebKitWebView* view, const WindowConfig& config) {
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (config.background) {
    const Rgba& c = *config.background;
    GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view, &color);
  }
}

namespace {

void set_source(cairo_t* cr, const Rgba& c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// The page's spinner as it first stands: a ring with its right quarter open.
void draw_loading_look(cairo_t* cr, const WindowConfig::LoadingLook& look) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  set_source(cr, look.background);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  constexpr double kStroke = 2;
  set_source(cr, look.mark);
  cairo_set_line_width(cr, kStroke);
  cairo_new_sub_path(cr);
  cairo_arc(cr, look.mark_x, look.mark_y, (look.mark_size - kStroke) / 2, M_PI / 4, 7 * M_PI / 4);
  cairo_stroke(cr);
}

constexpr const char* kLookHandler = "tolvera-loading-look";

// Under the window's children: the view, once shown, draws over it.
gboolean on_loading_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  draw_loading_look(cr, *static_cast<const WindowConfig::LoadingLook*>(data));
  return FALSE;
}

gboolean on_view_drawn(GtkWidget* view, cairo_t*, gpointer data) {
  auto* window = static_cast<GtkWidget*>(data);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_view_drawn), data);
  const auto handler = reinterpret_cast<gulong>(g_object_get_data(G_OBJECT(window), kLookHandler));
  g_object_set_data(G_OBJECT(window), kLookHandler, nullptr);
  if (handler) g_signal_handler_disconnect(window, handler);
  gtk_window_set_role(GTK_WINDOW(window), nullptr);
  return FALSE;
}

}  // namespace

void draw_loading_look_under(GtkWidget* window, const WindowConfig::LoadingLook& look) {
  gtk_widget_set_app_paintable(window, TRUE);
  // How the desktop (and a test) tells a window still in its loading look.
  gtk_window_set_role(GTK_WINDOW(window), "loading");
  auto* kept = new WindowConfig::LoadingLook(look);
  const gulong handler = g_signal_connect_data(
      window, "draw", G_CALLBACK(&on_loading_draw), kept,
      [](gpointer data, GClosure*) { delete static_cast<WindowConfig::LoadingLook*>(data); },
      GConnectFlags{});
  g_object_set_data(G_OBJECT(window), kLookHandler, reinterpret_cast<gpointer>(handler));
  // The server fills the background itself as the window maps: under a window manager the
  // map comes later than the paint at once, and the loop that would paint it later still.
  gtk_widget_realize(window);
  const Rgba& c = look.background;
  const GdkRGBA fill{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(window), &fill);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void end_loading_look_when_drawn(GtkWidget* window, GtkWidget* view) {
  if (!g_object_get_data(G_OBJECT(window), kLookHandler)) return;
  g_signal_connect_after(view, "draw", G_CALLBACK(&on_view_drawn), window);
}

void paint_loading_window(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return;
  // The whole window, whatever GDK believes: it learns of the map only from the server's
  // event, which the loop has not read yet.
  const cairo_rectangle_int_t all{0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
  cairo_region_t* region = cairo_region_create_rectangle(&all);
  GdkDrawingContext* context = gdk_window_begin_draw_frame(gdk, region);
  gtk_widget_draw(window, gdk_drawing_context_get_cairo_context(context));
  gdk_window_end_draw_frame(gdk, context);
  cairo_region_destroy(region);
  // Drawn on the server, not only sent: the launcher's stand-in goes as soon as it is told, on
  // a connection of its own the server may serve first, leaving the bare background showing.
  gdk_display_sync(gdk_window_get_display(gdk));
}

FirstWindowLook first_window_look(GtkWidget* window, const WindowConfig& config) {
  FirstWindowLook out;
  const int scale = gtk_widget_get_scale_factor(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  int x = 0, y = 0;
  if (gdk) gdk_window_get_origin(gdk, &x, &y);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  out.x = x * scale;
  out.y = y * scale;
  out.width = width * scale;
  out.height = height * scale;
  out.scale = scale;
  out.decorated = config.decorations;
  out.title = config.title;
  if (config.loading_look) out.look = *config.loading_look;
  return out;
}

// A fixed window is pinned at its size in the manager's hints, and GTK holds it as
// resizable: a window GTK itself holds fixed takes its web view's preferred size, which only
// grows with the page, so no shrink would ever be applied.
void apply_size_hints(GtkWindow* window, bool resizable, const SizeState& sizing,
                      std::pair<int, int> size) {
  GdkGeometry hints{};
  int mask = 0;
  if (!resizable) {
    hints.min_width = hints.max_width = size.first;
    hints.min_height = hints.max_height = size.second;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (sizing.min_size) {
    hints.min_width = sizing.min_size->first;
    hints.min_height = sizing.min_size->second;
    mask = GDK_HINT_MIN_SIZE;
  }
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

std::pair<int, int> logical_size(GtkWindow* window, const SizeState& sizing) {
  if (sizing.resizing) return sizing.resizing->to;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  return {width, height};
}

GdkMonitor* window_monitor(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

Monitor describe_monitor(GdkMonitor* monitor) {
  Monitor out;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  if (const char* model = gdk_monitor_get_model(monitor)) out.name = model;
  out.position = {geometry.x * scale, geometry.y * scale};
  out.size = {static_cast<uint32_t>(geometry.width * scale),
              static_cast<uint32_t>(geometry.height * scale)};
  out.work_position = {work.x * scale, work.y * scale};
  out.work_size = {static_cast<uint32_t>(work.width * scale),
                   static_cast<uint32_t>(work.height * scale)};
  out.scale_factor = scale;
  return out;
}

WindowFlags window_state_flags(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return WindowFlags{};
  const GdkWindowState state = gdk_window_get_state(gdk);
  return WindowFlags{(state & GDK_WINDOW_STATE_ICONIFIED) != 0,
                     (state & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                     (state & GDK_WINDOW_STATE_FULLSCREEN) != 0};
}

std::pair<PhysicalPosition, PhysicalSize> window_frame(GtkWidget* window, const SizeState& sizing) {
  const int scale = gtk_widget_get_scale_factor(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkRectangle rect{0, 0, 0, 0};
  if (gdk) {
    gdk_window_get_frame_extents(gdk, &rect);
    if (sizing.resizing) {
      rect.width += sizing.resizing->to.first - gdk_window_get_width(gdk);
      rect.height += sizing.resizing->to.second - gdk_window_get_height(gdk);
    }
  } else {
    gtk_window_get_position(GTK_WINDOW(window), &rect.x, &rect.y);
    gtk_window_get_size(GTK_WINDOW(window), &rect.width, &rect.height);
  }
  return {PhysicalPosition{rect.x * scale, rect.y * scale},
          PhysicalSize{static_cast<uint32_t>(rect.width * scale),
                       static_cast<uint32_t>(rect.height * scale)}};
}

PhysicalSize window_inner_size(GtkWidget* window, const SizeState& sizing) {
  const auto [width, height] = logical_size(GTK_WINDOW(window), sizing);
  const int scale = gtk_widget_get_scale_factor(window);
  return PhysicalSize{static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
}

PhysicalPosition window_inner_position(GtkWidget* window) {
  const int scale = gtk_widget_get_scale_factor(window);
  int x = 0, y = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(window)) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  }
  return PhysicalPosition{x * scale, y * scale};
}

Snapshot snapshot_pixels(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  Snapshot shot;
  shot.width = static_cast<uint32_t>(cairo_image_surface_get_width(surface));
  shot.height = static_cast<uint32_t>(cairo_image_surface_get_height(surface));
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  shot.rgba.reserve(size_t{shot.width} * shot.height * 4);
  for (uint32_t y = 0; y < shot.height; ++y) {
    const auto* row =
        reinterpret_cast<const uint32_t*>(pixels + static_cast<ptrdiff_t>(y) * stride);
    for (uint32_t x = 0; x < shot.width; ++x) {
      const uint32_t argb = row[x];
      shot.rgba.push_back(static_cast<uint8_t>(argb >> 16));
      shot.rgba.push_back(static_cast<uint8_t>(argb >> 8));
      shot.rgba.push_back(static_cast<uint8_t>(argb));
      shot.rgba.push_back(static_cast<uint8_t>(argb >> 24));
    }
  }
  return shot;
}

}  // namespace tolvera::platform::linux_backend
