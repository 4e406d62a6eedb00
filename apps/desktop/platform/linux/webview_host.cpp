// GTK 3 windows with WebKitGTK views sharing one web context: the windows themselves and
// their events. The app origin lives in webview_origin, the page bridge in webview_bridge,
// the framework's own commands in webview_commands.
#include "webview_host.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "caption_window.hpp"
#include "main_thread.hpp"
#include "platform/first_frame.hpp"
#include "platform/linux/backends.hpp"
#include "platform/log.hpp"
#include "process_env.hpp"
#include "webview_bridge.hpp"
#include "webview_commands.hpp"
#include "webview_origin.hpp"
#include "webview_window.hpp"
#include "x11_glance.hpp"

namespace tolvera::platform::linux_backend {
namespace {

constexpr std::string_view kLogTarget = "tolvera_platform::windows";

std::unexpected<std::string> no_window(std::string_view label) {
  return std::unexpected("window not found: " + std::string(label));
}

// The network process parses the machine's whole certificate store for its TLS connections and
// frees it again, leaving 15-18 MB of holes in its C heap that glibc keeps (idle, 40 MB against
// the 11 of a view that makes no requests). With a limit, the engine's own check (every 30 s,
// its private anonymous memory against a third and a half of the limit) trims them once the
// process holds over 13 MB: 25-29 MB. No process is ever killed for its size (no kill fraction).
void limit_network_process_memory() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 40);  // MB
  webkit_website_data_manager_set_memory_pressure_settings(settings);
  webkit_memory_pressure_settings_free(settings);
}

class GtkHost;

struct Window {
  GtkHost* host = nullptr;
  std::string label;
  WindowConfig config;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<PageBridge> bridge;  // app pages of the capability windows only
  // A caption board's window (no page at all), or the board over a page in `overlay`.
  std::unique_ptr<CaptionBoardView> board;
  GtkWidget* overlay = nullptr;
  std::optional<PhysicalPosition> last_position;
  std::optional<PhysicalSize> last_size;
  SizeState sizing;
  bool destroyed = false;
  bool loaded = false;         // its page was asked for
  bool awaiting_page = false;  // shown in its loading look, its view held back
  // Where it was when hidden (root coordinates, logical): shown again there. Mapped anew, a
  // window manager would otherwise place it by its own rule.
  std::optional<std::pair<int, int>> hidden_at;
};

class GtkHost final : public WindowHost, public BridgeHost {
 public:
  GtkHost(const AppContext& context, HostHooks hooks)
      : context_(context), hooks_(std::move(hooks)), cancel_(g_cancellable_new()) {}

  ~GtkHost() override {
    // A snapshot still on its way must not come back to a host that is gone.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    for (auto& [label, win] : early_) gtk_widget_destroy(win);
    early_.clear();
    for (auto& w : windows_) {
      if (!w->destroyed && w->widget) {
        w->destroyed = true;
        if (w->bridge) w->bridge->close();
        gtk_widget_destroy(w->widget);
      }
    }
    windows_.clear();
    if (settings_) g_object_unref(settings_);
    if (flat_settings_) g_object_unref(flat_settings_);
    if (web_context_) g_object_unref(web_context_);
  }

  std::expected<void, std::string> create_window(const WindowConfig& config) override {
    debug_require_main_thread();
    if (find(config.label)) return std::unexpected("a window labelled " + config.label + " exists");
    auto w = std::make_unique<Window>();
    w->host = this;
    w->label = config.label;
    w->config = config;
    // A window already showing its loading look becomes the window: the page is shown in it
    // once the window is asked to show, and draws over the look.
    GtkWidget* win = nullptr;
    if (auto early = early_.find(config.label); early != early_.end()) {
      win = early->second;
      early_.erase(early);
      w->awaiting_page = true;
    } else {
      win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    }
    w->widget = win;
    configure_window(GTK_WINDOW(win), config);
    if (config.min_width || config.min_height)
      w->sizing.min_size = std::pair{static_cast<int>(std::lround(config.min_width.value_or(0))),
                                     static_cast<int>(std::lround(config.min_height.value_or(0)))};
    apply_size_hints(GTK_WINDOW(win), config.resizable, w->sizing,
                     {static_cast<int>(std::lround(config.width)),
                      static_cast<int>(std::lround(config.height))});
    connect_window(w.get());
    if (config.caption_board) {
      w->board = std::make_unique<CaptionBoardView>(win, config);
      w->loaded = true;
      if (config.visible) gtk_widget_show(win);
      windows_.push_back(std::move(w));
      return {};
    }
    if (config.caption_overlay) {
      w->overlay = gtk_overlay_new();
      gtk_container_add(GTK_CONTAINER(win), w->overlay);
      gtk_widget_show(w->overlay);
      w->board = std::make_unique<CaptionBoardView>(win, config, w->overlay);
    }

    // A hidden window's page loads when the window is first shown: pages nobody sees hold
    // memory and would slow the island's start. A hidden page that must run at once waits
    // for the shown ones to be in, so the island is not starved on a busy start.
    if (config.visible) {
      load(w.get());
      ++visible_loading_;
      g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkHost::on_load_changed), w.get());
    } else if (config.load_hidden && !visible_loading_) {
      load(w.get());
    }
    if (w->awaiting_page && hooks_.watch && gtk_widget_get_mapped(win))
      hooks_.watch->mapped(w->label, true);
    if (!w->awaiting_page || config.visible) reveal_page(w.get());
    if (config.visible) {
      gtk_widget_show(win);
      // Mapped now, not after the windows created next and their views.
      gdk_display_flush(gtk_widget_get_display(win));
    }
    windows_.push_back(std::move(w));
    return {};
  }

  void show_loading_look(const WindowConfig& config) override {
    debug_require_main_thread();
    if (!config.loading_look || find(config.label) || early_.contains(config.label)) return;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    configure_window(GTK_WINDOW(win), config);
    apply_size_hints(GTK_WINDOW(win), config.resizable, SizeState{},
                     {static_cast<int>(std::lround(config.width)),
                      static_cast<int>(std::lround(config.height))});
    draw_loading_look_under(win, *config.loading_look);
    early_[config.label] = win;
    gtk_widget_show(win);
    gdk_display_sync(gtk_widget_get_display(win));
    paint_loading_window(win);
    // Over the launcher's stand-in, which can go now; the next start's stand-in goes here.
    end_first_frame();
    remember_first_window(first_window_look(win, config));
  }

  std::expected<void, std::string> destroy_window(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_destroy(w->widget);
    return {};
  }

  std::vector<std::string> labels() const override {
    debug_require_main_thread();
    std::vector<std::string> out;
    for (const auto& w : windows_)
      if (!w->destroyed) out.push_back(w->label);
    return out;
  }

  // A hidden window comes back where it was hidden, unless moved since: the move, made before
  // the window is mapped, is the position the window manager is asked to keep.
  static void show_in_place(Window* w) {
    if (!gtk_widget_get_visible(w->widget) && w->hidden_at)
      gtk_window_move(GTK_WINDOW(w->widget), w->hidden_at->first, w->hidden_at->second);
    w->hidden_at.reset();
    gtk_widget_show(w->widget);
  }

  std::expected<void, std::string> show(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    load(w);
    reveal_page(w);
    show_in_place(w);
    return {};
  }
  std::expected<void, std::string> hide(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    if (gtk_widget_get_visible(w->widget)) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w->widget), &x, &y);
      w->hidden_at = std::pair{x, y};
    }
    gtk_widget_hide(w->widget);
    return {};
  }
  std::expected<void, std::string> focus(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    load(w);
    reveal_page(w);
    show_in_place(w);
    gtk_window_deiconify(GTK_WINDOW(w->widget));
    gtk_window_present(GTK_WINDOW(w->widget));
    return {};
  }
  std::expected<void, std::string> center(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    auto monitor = window_monitor(w->widget);
    if (!monitor) return {};
    const auto [width, height] = logical_size(GTK_WINDOW(w->widget), w->sizing);
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    w->hidden_at.reset();
    gtk_window_move(GTK_WINDOW(w->widget), area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2);
    return {};
  }
  std::expected<bool, std::string> visible(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    return static_cast<bool>(gtk_widget_get_visible(w->widget));
  }
  std::expected<void, std::string> set_title(std::string_view label,
                                             std::string_view title) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_window_set_title(GTK_WINDOW(w->widget), std::string(title).c_str());
    return {};
  }
  std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    const std::pair to{std::max(1, static_cast<int>(std::lround(size.width))),
                       std::max(1, static_cast<int>(std::lround(size.height)))};
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->widget), &width, &height);
    w->sizing.resizing = SizeState::Resize{{width, height}, to};
    apply_size_hints(GTK_WINDOW(w->widget), w->config.resizable, w->sizing, to);
    gtk_window_resize(GTK_WINDOW(w->widget), to.first, to.second);
    return {};
  }
  std::expected<void, std::string> set_position(std::string_view label,
                                                PhysicalPosition position) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    const int scale = gtk_widget_get_scale_factor(w->widget);
    w->hidden_at.reset();
    gtk_window_move(GTK_WINDOW(w->widget), position.x / scale, position.y / scale);
    return {};
  }
  std::expected<PhysicalPosition, std::string> outer_position(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    return window_frame(w->widget, w->sizing).first;
  }
  std::expected<PhysicalSize, std::string> outer_size(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    return window_frame(w->widget, w->sizing).second;
  }
  std::expected<PhysicalSize, std::string> inner_size(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    return window_inner_size(w->widget, w->sizing);
  }

  std::expected<double, std::string> scale_factor(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    return static_cast<double>(gtk_widget_get_scale_factor(w->widget));
  }
  std::expected<std::optional<Monitor>, std::string> current_monitor(
      std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    GdkMonitor* monitor = window_monitor(w->widget);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(monitor));
  }
  std::optional<Monitor> primary_monitor() override {
    debug_require_main_thread();
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return describe_monitor(monitor);
  }
  DesktopGlance glance(const std::vector<std::string_view>& labels, bool cursor) override {
    debug_require_main_thread();
    DesktopGlance out;
    std::vector<Window*> of;  // beside out.windows
    std::vector<std::pair<GdkWindow*, int>> asked;
    std::vector<size_t> asked_for;  // index into out.windows of each asked
    for (std::string_view label : labels) {
      Window* w = find(label);
      if (!w) continue;
      WindowGlance& g = out.windows.emplace_back();
      of.push_back(w);
      g.label = w->label;
      g.visible = gtk_widget_get_visible(w->widget);
      if (!g.visible) continue;
      const int scale = gtk_widget_get_scale_factor(w->widget);
      g.scale_factor = scale;
      g.flags = window_state_flags(w->widget);
      if (GdkWindow* gdk = gtk_widget_get_window(w->widget)) {
        asked.emplace_back(gdk, scale);
        asked_for.push_back(out.windows.size() - 1);
      }
    }
    const bool any_visible = std::any_of(out.windows.begin(), out.windows.end(),
                                         [](const WindowGlance& g) { return g.visible; });
    if (!any_visible) return out;
    auto x11 = x11_glance(asked, cursor);
    std::vector<bool> answered(out.windows.size(), false);
    if (x11) {
      for (size_t i = 0; i < asked_for.size(); ++i) {
        const auto& frame = x11->frames[i];
        if (!frame || of[asked_for[i]]->sizing.resizing) continue;
        WindowGlance& g = out.windows[asked_for[i]];
        g.outer_position = frame->outer_position;
        g.outer_size = frame->outer_size;
        g.inner_position = frame->inner_position;
        answered[asked_for[i]] = true;
      }
    }
    // What the batch could not answer, GDK does, call by call.
    for (size_t i = 0; i < out.windows.size(); ++i) {
      WindowGlance& g = out.windows[i];
      if (!g.visible || answered[i]) continue;
      auto [position, size] = window_frame(of[i]->widget, of[i]->sizing);
      g.outer_position = position;
      g.outer_size = size;
      if (auto inner = inner_position(g.label)) g.inner_position = *inner;
    }
    if (cursor) {
      if (x11 && x11->cursor)
        out.cursor = x11->cursor;
      else if (auto at = cursor_position())
        out.cursor = *at;
    }
    return out;
  }
  std::expected<void, std::string> set_input_region(
      std::string_view label, const std::optional<std::vector<LogicalRect>>& region) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_realize(w->widget);
    GdkWindow* gdk = gtk_widget_get_window(w->widget);
    if (!region) {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
      return {};
    }
    cairo_region_t* shape = cairo_region_create();
    for (const LogicalRect& r : *region) {
      cairo_rectangle_int_t rect{
          static_cast<int>(std::floor(r.x)), static_cast<int>(std::floor(r.y)),
          static_cast<int>(std::ceil(r.width)), static_cast<int>(std::ceil(r.height))};
      if (rect.width > 0 && rect.height > 0) cairo_region_union_rectangle(shape, &rect);
    }
    gdk_window_input_shape_combine_region(gdk, shape, 0, 0);
    cairo_region_destroy(shape);
    return {};
  }

  std::expected<CaptionBoardPlace, std::string> show_caption_board(std::string_view label,
                                                                   CaptionBoard board) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    if (!w->board) return std::unexpected("window " + w->label + " shows a page");
    return w->board->show(std::move(board));
  }

  std::expected<PhysicalPosition, std::string> inner_position(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    return window_inner_position(w->widget);
  }

  std::expected<WindowFlags, std::string> flags(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    return window_state_flags(w->widget);
  }
  std::expected<void, std::string> set_resizable(std::string_view label, bool resizable) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    w->config.resizable = resizable;
    apply_size_hints(GTK_WINDOW(w->widget), resizable, w->sizing,
                     logical_size(GTK_WINDOW(w->widget), w->sizing));
    return {};
  }
  std::expected<void, std::string> set_min_size(std::string_view label,
                                                std::optional<LogicalSize> size) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    w->sizing.min_size.reset();
    if (size)
      w->sizing.min_size = std::pair{static_cast<int>(std::lround(size->width)),
                                     static_cast<int>(std::lround(size->height))};
    apply_size_hints(GTK_WINDOW(w->widget), w->config.resizable, w->sizing,
                     logical_size(GTK_WINDOW(w->widget), w->sizing));
    return {};
  }
  std::expected<void, std::string> maximize(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_window_maximize(GTK_WINDOW(w->widget));
    return {};
  }
  std::expected<std::string, std::string> url(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    if (!uri) return std::unexpected(std::string("no address yet"));
    return std::string(uri);
  }
  std::expected<void, std::string> load_url(std::string_view label,
                                            std::string_view address) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    // Only remote windows are sent elsewhere, and only to web addresses; the navigation
    // policy still judges the target.
    if (is_app_origin(window_address(w->config)) || !is_http_url(address))
      return std::unexpected(std::string("refused address"));
    w->loaded = true;
    webkit_web_view_load_uri(ensure_view(w), std::string(address).c_str());
    return {};
  }
  std::optional<Monitor> monitor_at(PhysicalPosition point) override {
    debug_require_main_thread();
    for (Monitor& m : monitors()) {
      if (int64_t{point.x} >= m.position.x && int64_t{point.y} >= m.position.y &&
          int64_t{point.x} < int64_t{m.position.x} + m.size.width &&
          int64_t{point.y} < int64_t{m.position.y} + m.size.height)
        return m;
    }
    return std::nullopt;
  }
  std::vector<Monitor> monitors() override {
    debug_require_main_thread();
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
    return out;
  }
  std::expected<PhysicalPosition, std::string> cursor_position() override {
    debug_require_main_thread();
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(std::string("no pointer"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
    return PhysicalPosition{x * scale, y * scale};
  }

  void evaluate_script(std::string_view label, std::string_view script,
                       std::function<void(std::expected<std::string, std::string>)> done) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return done(no_window(label));
    if (!w->view) return done(std::unexpected(std::string("no page loaded yet")));
    auto* box = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    // The body runs as an async function, so it may await the page's promises; its value
    // comes back as JSON text.
    std::string body =
        "return JSON.stringify(await (async () => {" + std::string(script) + "})());";
    webkit_web_view_call_async_javascript_function(w->view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &GtkHost::on_script_done, box);
  }

  void snapshot(std::string_view label,
                std::function<void(std::expected<Snapshot, std::string>)> done) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return done(no_window(label));
    if (w->board && !w->overlay) return done(w->board->snapshot());
    if (!w->view) return done(std::unexpected(std::string("no page loaded yet")));
    auto* box = new SnapshotJob{this, w->label, std::move(done)};
    webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, cancel_, &GtkHost::on_snapshot_done,
                                 box);
  }

  void emit(std::optional<std::string_view> label, std::string_view event,
            std::string_view payload_json,
            std::optional<std::string_view> latest_key = std::nullopt) override {
    debug_require_main_thread();
    std::optional<Delivery> delivery;  // built once, for the first window that listens
    for (auto& w : windows_) {
      if (w->destroyed || !w->bridge) continue;
      if (label && w->label != *label) continue;
      w->bridge->send(event, payload_json, latest_key, delivery);
    }
  }

  // ---- What the page bridge asks of the host ----

  const AppContext& app_context() const override { return context_; }
  const HostHooks& host_hooks() const override { return hooks_; }
  std::expected<CommandReply, std::string> framework_command(
      std::string_view label, const CommandInvocation& call) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    return run_framework_command(*this, GTK_WINDOW(w->widget), context_, call);
  }

 private:
  Window* find(std::string_view label) {
    for (auto& w : windows_)
      if (!w->destroyed && w->label == label) return w.get();
    return nullptr;
  }

  // Made with the first web view, not before: the engine's first context brings up its GL
  // display (over a second on a loaded machine without a GPU), which a window shown in its
  // loading look does not wait for.
  void start_engine() {
    if (web_context_) return;
    limit_network_process_memory();
    WebKitWebsiteDataManager* data = nullptr;
    if (auto dir = detail::data_dir()) {
      std::string base = (*dir / "webview").string();
      std::string cache = (*dir / "webview-cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                             "base-cache-directory", cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The pages come from the program itself: no page is worth keeping decoded in memory
    // once left, nor a back-forward cache, which otherwise hold tens of MB in each process.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    serve_app_origin(web_context_, context_);
    settings_ = view_settings(true);
    flat_settings_ = view_settings(false);
  }

  // Compositing stays on without a GPU too, though it costs the web process memory and time:
  // drawn without it, each repaint of a transparent window was laid over the last, and every
  // translucent pixel (the island's fade, shadows, rounded edges) grew opaque. A window whose
  // pixels are all opaque draws the same without it, and its page then keeps no compositor
  // (its thread, GL surfaces and layers): the hidden sign-in page held 18 MB of the idle web
  // process for it.
  static WebKitSettings* view_settings(bool composite) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (detail::env_var("TOLVERA_WEBVIEW_CONSOLE") == std::optional<std::string>("1"))
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    if (!composite)
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
  }

  // Only the product's own pages: a remote page (a meeting) may play video, which wants its
  // layers.
  static bool composites(const WindowConfig& config) {
    return !is_app_origin(window_address(config)) || (config.transparent && !config.opaque_page);
  }

  // The window's web view, with the page bridge when its page is an app page of a capability
  // window.
  void make_view(Window& w) {
    start_engine();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (window_has_bridge(context_, w.label) && is_app_origin(window_address(w.config)))
      w.bridge = std::make_unique<PageBridge>(*this, w.label, content);
    // The product's own pages share one web process: each process of the engine holds
    // 50-120 MB of its own, several times what a page adds to one. Remote pages (a meeting)
    // keep processes apart from the pages that hold the bridge.
    WebKitWebView* related = nullptr;
    if (w.bridge) {
      for (auto& other : windows_)
        if (!other->destroyed && other->bridge && other->view) related = other->view;
    }
    WebKitSettings* settings = composites(w.config) ? settings_ : flat_settings_;
    if (related) {
      w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                            "user-content-manager", content, "settings", settings,
                                            nullptr));
    } else {
      w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, "settings", settings,
                                            nullptr));
    }
    g_object_unref(content);
    if (w.bridge) w.bridge->attach(w.view);
  }

  // The window's web view, made with its first page: even an empty view holds a page in the
  // web process (its compositor thread, its layers), and most hidden windows are never shown.
  WebKitWebView* ensure_view(Window* w) {
    if (w->view) return w->view;
    make_view(*w);
    configure_view(w->view, w->config);
    gtk_container_add(GTK_CONTAINER(w->overlay ? w->overlay : w->widget), GTK_WIDGET(w->view));
    connect_view(w);
    if (!w->awaiting_page) gtk_widget_show(GTK_WIDGET(w->view));
    return w->view;
  }

  // The view joins the window only when the window is asked to show: until then a window
  // in its loading look keeps that look, not an empty page.
  void reveal_page(Window* w) {
    if (!w->view) return;
    const bool awaited = w->awaiting_page;
    w->awaiting_page = false;
    gtk_widget_show(GTK_WIDGET(w->view));
    if (!awaited) return;
    end_loading_look_when_drawn(w->widget, GTK_WIDGET(w->view));
    // The window was mapped with nothing to focus; GTK gives a child the focus only at a map.
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
  }

  void connect_window(Window* w) {
    GtkWidget* win = w->widget;
    g_signal_connect(win, "delete-event", G_CALLBACK(&GtkHost::on_delete), w);
    g_signal_connect(win, "destroy", G_CALLBACK(&GtkHost::on_destroy), w);
    g_signal_connect(win, "configure-event", G_CALLBACK(&GtkHost::on_configure), w);
    if (hooks_.watch) {
      g_signal_connect(win, "map-event", G_CALLBACK(&GtkHost::on_map), w);
      g_signal_connect(win, "unmap-event", G_CALLBACK(&GtkHost::on_unmap), w);
    }
    g_signal_connect(win, "focus-in-event", G_CALLBACK(&GtkHost::on_focus_in), w);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(&GtkHost::on_focus_out), w);
  }

  void connect_view(Window* w) {
    guard_navigation(w->view, &w->config);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkHost::on_web_process_gone),
                     w);
    if (w->config.on_title)
      g_signal_connect(w->view, "notify::title", G_CALLBACK(&GtkHost::on_title), w);
    if (w->overlay)
      g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkHost::on_overlay_page_load), w);
  }

  // What the program drew over a page belonged to it: a page loading anew starts bare (the
  // shell hears from the new page what it should draw).
  static void on_overlay_page_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED && w->board && !w->destroyed) w->board->show(CaptionBoard{});
  }

  void load(Window* w) {
    if (w->loaded || w->destroyed) return;
    w->loaded = true;
    ensure_view(w);
    if (w->bridge) w->bridge->page_loading();
    webkit_web_view_load_uri(w->view, window_address(w->config).c_str());
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* w = static_cast<Window*>(data);
    GtkHost* self = w->host;
    g_signal_handlers_disconnect_by_func(
        view, reinterpret_cast<gpointer>(&GtkHost::on_load_changed), data);
    if (self->visible_loading_ > 0 && --self->visible_loading_ == 0) {
      for (auto& other : self->windows_)
        if (other->config.load_hidden) self->load(other.get());
    }
  }

  // A page whose web process crashed or was ended for its memory comes back in a new one;
  // the old page's listeners went with it.
  static void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                  gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* w = static_cast<Window*>(data);
    if (w->destroyed || !w->loaded) return;
    log::warn(
        kLogTarget, "the page of window {} {}; loading it again", w->label,
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "used too much memory" : "crashed");
    if (w->bridge) w->bridge->page_gone();
    webkit_web_view_reload(view);
  }

  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* title = webkit_web_view_get_title(view);
    if (w->config.on_title) w->config.on_title(title ? title : "");
  }

  // ---- Window events ----

  void window_event(Window* w, WindowEvent& event) {
    if (hooks_.window_event) hooks_.window_event(w->label, event);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent event(WindowEventKind::CloseRequested);
    w->host->window_event(w, event);
    return event.close_prevented() ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->destroyed) return;
    w->destroyed = true;
    if (w->bridge) w->bridge->close();
    w->board.reset();
    GtkHost* self = w->host;
    if (self->hooks_.watch) self->hooks_.watch->mapped(w->label, false);
    WindowEvent event(WindowEventKind::Destroyed);
    self->window_event(w, event);
    if (self->labels().empty() && self->hooks_.last_window_closed)
      self->hooks_.last_window_closed();
  }

  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->host->hooks_.watch->mapped(w->label, true);
    return FALSE;
  }
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->host->hooks_.watch->mapped(w->label, false);
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (auto& resizing = w->sizing.resizing) {
      const std::pair now{configure->width, configure->height};
      if (now == resizing->to || now != resizing->from) resizing.reset();
    }
    if (w->host->hooks_.watch) w->host->hooks_.watch->configured();
    auto [position, size] = window_frame(w->widget, w->sizing);
    (void)widget;
    if (w->last_position != position) {
      w->last_position = position;
      WindowEvent event(WindowEventKind::Moved);
      event.x = position.x;
      event.y = position.y;
      w->host->window_event(w, event);
      w->host->emit(w->label, "window://moved",
                    nlohmann::json{{"x", position.x}, {"y", position.y}}.dump());
    }
    auto inner = *w->host->inner_size(w->label);
    if (w->last_size != inner) {
      w->last_size = inner;
      WindowEvent event(WindowEventKind::Resized);
      event.width = inner.width;
      event.height = inner.height;
      w->host->window_event(w, event);
    }
    return FALSE;
  }

  static void focus_changed(Window* w, bool focused) {
    WindowEvent event(WindowEventKind::Focused);
    event.focused = focused;
    w->host->window_event(w, event);
    w->host->emit(w->label, "window://focus", focused ? "true" : "false");
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    focus_changed(static_cast<Window*>(data), true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    focus_changed(static_cast<Window*>(data), false);
    return FALSE;
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> done(
        static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
      std::string text = error ? error->message : "script failed";
      if (error) g_error_free(error);
      return (*done)(std::unexpected(text));
    }
    std::string text = "null";
    if (jsc_value_is_string(value)) {
      gchar* chars = jsc_value_to_string(value);
      text = chars ? chars : "";
      g_free(chars);
    }
    g_object_unref(value);
    (*done)(text);
  }

  struct SnapshotJob {
    GtkHost* host;
    std::string label;
    std::function<void(std::expected<Snapshot, std::string>)> done;
  };

  // The page's pixels, and the board drawn over them, as on screen.
  static void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
      std::string text = error ? error->message : "snapshot failed";
      if (error) g_error_free(error);
      return job->done(std::unexpected(text));
    }
    if (Window* w = job->host->find(job->label); w && w->board) {
      cairo_t* cr = cairo_create(surface);
      w->board->paint(cr);
      cairo_destroy(cr);
      cairo_surface_flush(surface);
    }
    Snapshot shot = snapshot_pixels(surface);
    cairo_surface_destroy(surface);
    job->done(std::move(shot));
  }

  const AppContext& context_;
  HostHooks hooks_;
  WebKitWebContext* web_context_ = nullptr;
  GCancellable* cancel_;                     // cancelled as the host goes
  WebKitSettings* settings_ = nullptr;       // views that composite their layers
  WebKitSettings* flat_settings_ = nullptr;  // views that draw without compositing
  std::vector<std::unique_ptr<Window>> windows_;
  int visible_loading_ = 0;
  // Windows shown in their loading look before their window was made, by label.
  std::map<std::string, GtkWidget*, std::less<>> early_;
};

}  // namespace

std::expected<std::unique_ptr<WindowHost>, std::string> WindowHost::create(
    const AppContext& context, HostHooks hooks) {
  debug_require_main_thread();
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open the display for the windows"));
  GdkDisplay* display = gdk_display_get_default();
  if (hooks.watch && display && GDK_IS_X11_DISPLAY(display))
    hooks.watch->set_display(gdk_display_get_name(display));
  return std::make_unique<GtkHost>(context, std::move(hooks));
}

}  // namespace tolvera::platform::linux_backend
