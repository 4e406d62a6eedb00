// GTK 3 windows with WebKitGTK views. Pages of the app origin are served from the embedded
// table; only app-origin top-level documents of the capability windows get the bridge, and
// every message through it must carry the per-window secret that only the injected script
// knows, so a frame or a remote page in the same view cannot invoke anything.
#include "webview_host.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "main_thread.hpp"
#include "platform/app_fatal.hpp"
#include "platform/log.hpp"
#include "process_env.hpp"
#include "x11_glance.hpp"

namespace tolvera::platform::linux_backend {
namespace {

constexpr std::string_view kLogTarget = "tolvera_platform::windows";
constexpr const char* kHandlerName = "tolvera";

// Defines the page's host object. Runs at document start in the top frame only, and again
// checks the origin itself: the allow-list of the user script is the first fence, this the
// second. The handler object is captured before any page script can replace it.
constexpr std::string_view kBridgeScript = R"JS((function () {
  if (location.protocol !== "tolvera-app:" || location.host !== "localhost") return;
  if (window.top !== window) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvera;
  if (!handler) return;
  var token = "@TOKEN@";
  var label = @LABEL@;
  var post = handler.postMessage.bind(handler);
  var listeners = new Map();
  var counts = new Map();
  var nextId = 1;
  function send(kind, fields) {
    fields.t = token;
    fields.k = kind;
    return post(fields).then(function (reply) {
      if (typeof reply === "string") {
        if (reply.charAt(0) === "1") return JSON.parse(reply.slice(1));
        throw reply.slice(1);
      }
      return reply;
    }, function (error) {
      throw (error && error.message !== undefined) ? error.message : String(error);
    });
  }
  function json(value) { return JSON.stringify(value === undefined ? null : value); }
  var host = {
    label: label,
    invoke: function (cmd, args) {
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      if (ArrayBuffer.isView(args)) {
        var bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        return send("invoke", { cmd: String(cmd), bytes: Array.from(bytes) });
      }
      return send("invoke", { cmd: String(cmd), args: json(args === undefined ? {} : args) });
    },
    listen: function (event, handler) {
      event = String(event);
      var id = nextId++;
      listeners.set(id, { event: event, handler: handler });
      var n = (counts.get(event) || 0) + 1;
      counts.set(event, n);
      if (n > 1) return Promise.resolve(id);
      return send("listen", { event: event }).then(function () { return id; }, function (e) {
        listeners.delete(id);
        counts.set(event, counts.get(event) - 1);
        throw e;
      });
    },
    unlisten: function (event, id) {
      var entry = listeners.get(id);
      if (!entry) return Promise.resolve();
      listeners.delete(id);
      var n = counts.get(entry.event) - 1;
      counts.set(entry.event, n);
      if (n > 0) return Promise.resolve();
      return send("unlisten", { event: entry.event }).then(function () {});
    },
    emit: function (event, payload) {
      return send("emit", { event: String(event), payload: json(payload) }).then(function () {});
    },
    emitTo: function (target, event, payload) {
      return send("emit_to", { target: String(target), event: String(event), payload: json(payload) })
        .then(function () {});
    },
    _deliver: function (event, id, payload) {
      listeners.forEach(function (entry, listenerId) {
        if (entry.event !== event) return;
        try { entry.handler({ event: event, id: listenerId, payload: payload }); }
        catch (e) { setTimeout(function () { throw e; }); }
      });
    }
  };
  Object.defineProperty(window, "__TOLVERA_HOST__", {
    value: Object.freeze(host), writable: false, configurable: false, enumerable: false
  });
})();)JS";

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fatal_error("no randomness for the bridge secret");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string jsc_string(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_string(value)) return {};
  gchar* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string property_string(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out = jsc_string(value);
  if (value) g_object_unref(value);
  return out;
}

bool is_http_url(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

std::unexpected<std::string> no_window(std::string_view label) {
  return std::unexpected("window not found: " + std::string(label));
}

class GtkHost;

struct Window {
  GtkHost* host = nullptr;
  std::string label;
  WindowConfig config;
  bool bridge = false;
  std::string token;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, int, std::less<>> listening;
  std::optional<PhysicalPosition> last_position;
  std::optional<PhysicalSize> last_size;
  // Least size of a resizable window, logical pixels.
  std::optional<std::pair<int, int>> min_size;
  // A resize the server has not made yet, logical pixels: the size it was asked from and the
  // size asked for. Reads answer the size asked for, as the placement that follows a resize
  // needs; the server's report of either a new size or the one asked for ends it.
  struct Resize {
    std::pair<int, int> from, to;
  };
  std::optional<Resize> resizing;
  bool destroyed = false;
  bool loaded = false;  // its page was asked for
  // From the time its page is asked for until its listeners are in, the events sent to the
  // window wait for the page to listen to them: the newest of each name, delivered as the
  // page starts listening to that name.
  bool holding = false;
  std::optional<std::chrono::steady_clock::time_point> first_listen;
  std::vector<std::pair<std::string, std::string>> held;  // event name, payload
};

// How long after a page's first listener the others may still come: a page registers its
// own in one go as it starts.
constexpr auto kListenersSettle = std::chrono::seconds(10);
// Distinct event names held for one page at most; the oldest goes first.
constexpr size_t kHeldEventsMax = 32;

class GtkHost final : public WindowHost {
 public:
  GtkHost(const AppContext& context, HostHooks hooks)
      : context_(context), hooks_(std::move(hooks)) {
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
    webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(),
                                           &GtkHost::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAppScheme).c_str());
    settings_ = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings_, TRUE);
    webkit_settings_set_enable_developer_extras(settings_, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
    if (detail::env_var("TOLVERA_WEBVIEW_CONSOLE") == std::optional<std::string>("1"))
      webkit_settings_set_enable_write_console_messages_to_stdout(settings_, TRUE);
  }

  ~GtkHost() override {
    for (auto& w : windows_) {
      if (!w->destroyed && w->widget) {
        w->destroyed = true;
        gtk_widget_destroy(w->widget);
      }
    }
    windows_.clear();
    g_object_unref(settings_);
    g_object_unref(web_context_);
  }

  std::expected<void, std::string> create_window(const WindowConfig& config) override {
    debug_require_main_thread();
    if (find(config.label)) return std::unexpected("a window labelled " + config.label + " exists");
    auto w = std::make_unique<Window>();
    w->host = this;
    w->label = config.label;
    w->config = config;
    const std::string address = window_address(config);
    w->bridge = window_has_bridge(context_, config.label) && is_app_origin(address);

    w->content = webkit_user_content_manager_new();
    if (w->bridge) {
      w->token = random_token();
      nlohmann::json label_json = config.label;
      std::string source = replace_all(std::string(kBridgeScript), "@TOKEN@", w->token);
      source = replace_all(std::move(source), "@LABEL@", label_json.dump());
      std::string allow = std::string(kAppOrigin) + "/*";
      const gchar* allow_list[] = {allow.c_str(), nullptr};
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(w->content, script);
      webkit_user_script_unref(script);
      g_signal_connect(w->content, "script-message-with-reply-received::tolvera",
                       G_CALLBACK(&GtkHost::on_message), w.get());
      webkit_user_content_manager_register_script_message_handler_with_reply(w->content,
                                                                             kHandlerName, nullptr);
    }
    // The product's own pages share one web process: each process of the engine holds
    // 50-120 MB of its own, several times what a page adds to one. Remote pages (a meeting)
    // keep processes apart from the pages that hold the bridge.
    WebKitWebView* related = nullptr;
    if (w->bridge) {
      for (auto& other : windows_)
        if (!other->destroyed && other->bridge) related = other->view;
    }
    if (related) {
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", w->content, "settings",
                                             settings_, nullptr));
    } else {
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                             "user-content-manager", w->content, "settings",
                                             settings_, nullptr));
    }
    g_object_unref(w->content);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->widget = win;
    GtkWindow* gw = GTK_WINDOW(win);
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
    if (config.min_width || config.min_height)
      w->min_size = std::pair{static_cast<int>(std::lround(config.min_width.value_or(0))),
                              static_cast<int>(std::lround(config.min_height.value_or(0)))};
    size_hints(w.get(), {width, height});
    if (config.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(win);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
        gtk_widget_set_visual(win, visual);
      gtk_widget_set_app_paintable(win, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    } else if (config.background) {
      const Rgba& c = *config.background;
      GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(w->view, &color);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));

    g_signal_connect(win, "delete-event", G_CALLBACK(&GtkHost::on_delete), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(&GtkHost::on_destroy), w.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(&GtkHost::on_configure), w.get());
    if (hooks_.watch) {
      g_signal_connect(win, "map-event", G_CALLBACK(&GtkHost::on_map), w.get());
      g_signal_connect(win, "unmap-event", G_CALLBACK(&GtkHost::on_unmap), w.get());
    }
    g_signal_connect(win, "focus-in-event", G_CALLBACK(&GtkHost::on_focus_in), w.get());
    g_signal_connect(win, "focus-out-event", G_CALLBACK(&GtkHost::on_focus_out), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), w.get());
    g_signal_connect(w->view, "permission-request", G_CALLBACK(&GtkHost::on_permission), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(&GtkHost::on_create), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkHost::on_web_process_gone),
                     w.get());
    if (config.on_title)
      g_signal_connect(w->view, "notify::title", G_CALLBACK(&GtkHost::on_title), w.get());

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
    gtk_widget_show(GTK_WIDGET(w->view));
    if (config.visible) {
      gtk_widget_show(win);
      // Mapped now, not after the windows created next and their views.
      gdk_display_flush(gtk_widget_get_display(win));
    }
    windows_.push_back(std::move(w));
    return {};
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

  std::expected<void, std::string> show(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    load(w);
    gtk_widget_show(w->widget);
    return {};
  }
  std::expected<void, std::string> hide(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_hide(w->widget);
    return {};
  }
  std::expected<void, std::string> focus(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    load(w);
    gtk_widget_show(w->widget);
    gtk_window_deiconify(GTK_WINDOW(w->widget));
    gtk_window_present(GTK_WINDOW(w->widget));
    return {};
  }
  std::expected<void, std::string> center(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    auto monitor = monitor_of(w);
    if (!monitor) return {};
    const auto [width, height] = logical_size(w);
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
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
    w->resizing = Window::Resize{{width, height}, to};
    size_hints(w, to);
    gtk_window_resize(GTK_WINDOW(w->widget), to.first, to.second);
    return {};
  }
  std::expected<void, std::string> set_position(std::string_view label,
                                                PhysicalPosition position) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    const int scale = gtk_widget_get_scale_factor(w->widget);
    gtk_window_move(GTK_WINDOW(w->widget), position.x / scale, position.y / scale);
    return {};
  }
  std::expected<PhysicalPosition, std::string> outer_position(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    return frame(w).first;
  }
  std::expected<PhysicalSize, std::string> outer_size(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    return frame(w).second;
  }
  std::expected<PhysicalSize, std::string> inner_size(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    const auto [width, height] = logical_size(w);
    const int scale = gtk_widget_get_scale_factor(w->widget);
    return PhysicalSize{static_cast<uint32_t>(width * scale),
                        static_cast<uint32_t>(height * scale)};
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
    GdkMonitor* monitor = monitor_of(w);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(describe(monitor));
  }
  std::optional<Monitor> primary_monitor() override {
    debug_require_main_thread();
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return describe(monitor);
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
      g.flags = state_flags(w);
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
        if (!frame || of[asked_for[i]]->resizing) continue;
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
      auto [position, size] = frame(of[i]);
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

  std::expected<PhysicalPosition, std::string> inner_position(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    const int scale = gtk_widget_get_scale_factor(w->widget);
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(w->widget)) {
      gdk_window_get_origin(gdk, &x, &y);
    } else {
      gtk_window_get_position(GTK_WINDOW(w->widget), &x, &y);
    }
    return PhysicalPosition{x * scale, y * scale};
  }
  std::expected<WindowFlags, std::string> flags(std::string_view label) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    return state_flags(w);
  }
  std::expected<void, std::string> set_resizable(std::string_view label, bool resizable) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    w->config.resizable = resizable;
    size_hints(w, logical_size(w));
    return {};
  }
  std::expected<void, std::string> set_min_size(std::string_view label,
                                                std::optional<LogicalSize> size) override {
    debug_require_main_thread();
    Window* w = find(label);
    if (!w) return no_window(label);
    w->min_size.reset();
    if (size)
      w->min_size = std::pair{static_cast<int>(std::lround(size->width)),
                              static_cast<int>(std::lround(size->height))};
    size_hints(w, logical_size(w));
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
    const char* uri = webkit_web_view_get_uri(w->view);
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
    webkit_web_view_load_uri(w->view, std::string(address).c_str());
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
      out.push_back(describe(gdk_display_get_monitor(display, i)));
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
    auto* box = new std::function<void(std::expected<Snapshot, std::string>)>(std::move(done));
    webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &GtkHost::on_snapshot_done,
                                 box);
  }

  void emit(std::optional<std::string_view> label, std::string_view event,
            std::string_view payload_json) override {
    debug_require_main_thread();
    std::optional<Delivery> delivery;  // built once, for the first window that listens
    for (auto& w : windows_) {
      if (w->destroyed || !w->bridge) continue;
      if (label && w->label != *label) continue;
      if (w->listening.contains(event)) {
        if (!delivery) delivery.emplace(event, payload_json);
        deliver(w.get(), *delivery);
      } else if (still_holding(w.get())) {
        hold(w.get(), event, payload_json);
      }
    }
  }

 private:
  Window* find(std::string_view label) {
    for (auto& w : windows_)
      if (!w->destroyed && w->label == label) return w.get();
    return nullptr;
  }

  static GdkMonitor* monitor_of(Window* w) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gdk = gtk_widget_get_window(w->widget);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    return monitor;
  }

  static Monitor describe(GdkMonitor* monitor) {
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

  static WindowFlags state_flags(Window* w) {
    GdkWindow* gdk = gtk_widget_get_window(w->widget);
    if (!gdk) return WindowFlags{};
    const GdkWindowState state = gdk_window_get_state(gdk);
    return WindowFlags{(state & GDK_WINDOW_STATE_ICONIFIED) != 0,
                       (state & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                       (state & GDK_WINDOW_STATE_FULLSCREEN) != 0};
  }

  // The manager's size hints. A fixed window is pinned at its size there, and GTK holds it
  // as resizable: a window GTK itself holds fixed takes its web view's preferred size, which
  // only grows with the page, so no shrink would ever be applied.
  static void size_hints(Window* w, std::pair<int, int> size) {
    GdkGeometry hints{};
    int mask = 0;
    if (!w->config.resizable) {
      hints.min_width = hints.max_width = size.first;
      hints.min_height = hints.max_height = size.second;
      mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    } else if (w->min_size) {
      hints.min_width = w->min_size->first;
      hints.min_height = w->min_size->second;
      mask = GDK_HINT_MIN_SIZE;
    }
    gtk_window_set_resizable(GTK_WINDOW(w->widget), TRUE);
    gtk_window_set_geometry_hints(GTK_WINDOW(w->widget), nullptr, &hints,
                                  static_cast<GdkWindowHints>(mask));
  }

  // The window's size in logical pixels, a resize the server has not made yet included.
  static std::pair<int, int> logical_size(Window* w) {
    if (w->resizing) return w->resizing->to;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->widget), &width, &height);
    return {width, height};
  }

  static std::pair<PhysicalPosition, PhysicalSize> frame(Window* w) {
    const int scale = gtk_widget_get_scale_factor(w->widget);
    GdkWindow* gdk = gtk_widget_get_window(w->widget);
    GdkRectangle rect{0, 0, 0, 0};
    if (gdk) {
      gdk_window_get_frame_extents(gdk, &rect);
      if (w->resizing) {
        rect.width += w->resizing->to.first - gdk_window_get_width(gdk);
        rect.height += w->resizing->to.second - gdk_window_get_height(gdk);
      }
    } else {
      gtk_window_get_position(GTK_WINDOW(w->widget), &rect.x, &rect.y);
      gtk_window_get_size(GTK_WINDOW(w->widget), &rect.width, &rect.height);
    }
    return {PhysicalPosition{rect.x * scale, rect.y * scale},
            PhysicalSize{static_cast<uint32_t>(rect.width * scale),
                         static_cast<uint32_t>(rect.height * scale)}};
  }

  void load(Window* w) {
    if (w->loaded || w->destroyed) return;
    w->loaded = true;
    start_holding(w);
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

  static void start_holding(Window* w) {
    w->holding = true;
    w->first_listen.reset();
    w->held.clear();
  }

  // Whether events for `w` still wait for its listeners; ends the wait once they are in.
  static bool still_holding(Window* w) {
    if (w->holding && w->first_listen &&
        std::chrono::steady_clock::now() - *w->first_listen > kListenersSettle) {
      w->holding = false;
      w->held.clear();
    }
    return w->holding;
  }

  static void hold(Window* w, std::string_view event, std::string_view payload_json) {
    std::erase_if(w->held, [&](const auto& e) { return e.first == event; });
    if (w->held.size() >= kHeldEventsMax) w->held.erase(w->held.begin());
    w->held.emplace_back(std::string(event), std::string(payload_json));
  }

  // Hands a page the held event of a name it now listens to.
  static void release_held(Window* w, std::string_view event) {
    auto it = std::ranges::find(w->held, event, &std::pair<std::string, std::string>::first);
    if (it == w->held.end()) return;
    const Delivery delivery(event, it->second);
    w->held.erase(it);
    deliver(w, delivery);
  }

  // An event's name and payload as the arguments of one unchanging function: the page's engine
  // compiles that function once, where a script with the payload written into it was a new
  // program to compile and keep for every event (memory grew by 6 MB a minute with captions).
  class Delivery {
   public:
    Delivery(std::string_view event, std::string_view payload_json) {
      if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
          !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()),
                           nullptr)) {
        log::warn(kLogTarget, "event {} not delivered: its text is not UTF-8", event);
        return;
      }
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&builder, "{sv}", "name",
                            g_variant_new_take_string(g_strndup(event.data(), event.size())));
      g_variant_builder_add(
          &builder, "{sv}", "payload",
          g_variant_new_take_string(g_strndup(payload_json.data(), payload_json.size())));
      arguments_ = g_variant_ref_sink(g_variant_builder_end(&builder));
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() {
      if (arguments_) g_variant_unref(arguments_);
    }
    explicit operator bool() const { return arguments_ != nullptr; }
    GVariant* arguments() const { return arguments_; }

   private:
    GVariant* arguments_ = nullptr;
  };

  static void deliver(Window* w, const Delivery& delivery) {
    // A window that somehow left the app origin never gets native data.
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_app_origin(uri) || !delivery) return;
    static constexpr char kDeliver[] =
        "const host = window.__TOLVERA_HOST__;"
        "if (host) host._deliver(name, 0, JSON.parse(payload));";
    webkit_web_view_call_async_javascript_function(w->view, kDeliver, -1, delivery.arguments(),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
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
    w->listening.clear();
    start_holding(w);
    webkit_web_view_reload(view);
  }

  // ---- The app origin ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto served = (uri && is_app_origin(uri)) ? serve_embedded(self->context_, path ? path : "/")
                                              : std::unexpected(ServeError::NotFound);
    int status = 200;
    std::string body;
    std::string type;
    if (served) {
      body = std::move(served->bytes);
      type = served->mime_type;
    } else {
      status = 404;
      body = served.error() == ServeError::NotFound ? "not found" : "damaged page file";
      type = "text/plain";
      if (served.error() == ServeError::Corrupt)
        log::error(kLogTarget, "embedded page file {} does not decode", path ? path : "/");
    }
    const gssize size = static_cast<gssize>(body.size());
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                          status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kAppOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void open_externally(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      log::warn(kLogTarget, "could not open {}: {}", uri, error ? error->message : "?");
      if (error) g_error_free(error);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    const bool app_window = is_app_origin(window_address(w->config));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (is_http_url(uri)) open_externally(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!app_window && w->config.on_navigate) {
      const NavigationVerdict verdict = w->config.on_navigate(uri);
      if (verdict == NavigationVerdict::Allow && !is_app_origin(uri)) return FALSE;
      if (verdict == NavigationVerdict::OpenExternally && is_http_url(uri)) open_externally(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!app_window) {
      // A remote page may move between http(s) addresses, never into the app origin.
      if (is_http_url(uri) || uri == "about:blank") return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (is_app_origin(uri) || uri == "about:blank" || uri == "about:srcdoc") return FALSE;
    // App windows never leave the origin; a followed web link opens in the system browser.
    if (is_http_url(uri) && webkit_navigation_action_is_user_gesture(action)) open_externally(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* title = webkit_web_view_get_title(view);
    if (w->config.on_title) w->config.on_title(title ? title : "");
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    if (is_http_url(uri)) open_externally(uri);
    return nullptr;
  }

  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request,
                                gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (w->config.on_media_permission && uri && !is_app_origin(uri) &&
        WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      // Granted or left to the web view's own default; never denied outright here.
      if (!w->config.on_media_permission(uri)) return FALSE;
      webkit_permission_request_allow(request);
      return TRUE;
    }
    bool allow = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      allow = uri && is_app_origin(uri) &&
              webkit_user_media_permission_is_for_audio_device(media) &&
              !webkit_user_media_permission_is_for_video_device(media) &&
              !webkit_user_media_permission_is_for_display_device(media);
    } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
      allow = uri && is_app_origin(uri);
    }
    if (allow) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // ---- The bridge ----

  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  static void finish(PendingReply pending, std::expected<CommandReply, std::string> answer) {
    JSCValue* value = nullptr;
    if (!answer) {
      std::string text = "0" + answer.error();
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      value = jsc_value_new_string_from_bytes(pending.context, bytes);
      g_bytes_unref(bytes);
    } else if (auto* json = std::get_if<std::string>(&*answer)) {
      std::string text = "1" + *json;
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      value = jsc_value_new_string_from_bytes(pending.context, bytes);
      g_bytes_unref(bytes);
    } else {
      const auto& raw = std::get<RawBytes>(*answer).bytes;
      value = jsc_value_new_typed_array(pending.context, JSC_TYPED_ARRAY_UINT8, raw.size());
      gsize length = 0;
      void* data = jsc_value_typed_array_get_data(value, &length);
      if (length > 0) std::memcpy(data, raw.data(), std::min<size_t>(length, raw.size()));
    }
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }

  CommandResponder responder(JSCValue* message, WebKitScriptMessageReply* reply) {
    PendingReply pending{webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    auto post = hooks_.post;
    auto main_thread = main_thread_;
    return [pending, post, main_thread](std::expected<CommandReply, std::string> answer) mutable {
      if (std::this_thread::get_id() == main_thread) return finish(pending, std::move(answer));
      auto shared = std::make_shared<std::expected<CommandReply, std::string>>(std::move(answer));
      // When the loop has ended the page is going away with it; the reply is dropped.
      (void)post([pending, shared] { finish(pending, std::move(*shared)); });
    };
  }

  static void refuse(WebKitScriptMessageReply* reply, std::string_view text) {
    webkit_script_message_reply_return_error_message(reply, std::string(text).c_str());
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkHost* self = w->host;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (w->destroyed || !uri || !is_app_origin(uri) || !jsc_value_is_object(message) ||
        property_string(message, "t") != w->token) {
      refuse(reply, "refused");
      return TRUE;
    }
    const std::string kind = property_string(message, "k");
    if (kind == "invoke") {
      self->on_invoke(w, message, reply);
    } else if (kind == "listen" || kind == "unlisten") {
      std::string event = property_string(message, "event");
      if (!self->gate(w, "plugin:event|" + kind, reply)) return TRUE;
      if (!is_valid_event_name(event)) {
        refuse(reply, "invalid event name");
        return TRUE;
      }
      if (kind == "listen") {
        ++w->listening[event];
        if (still_holding(w)) {
          if (!w->first_listen) w->first_listen = std::chrono::steady_clock::now();
          release_held(w, event);
        }
      } else if (auto it = w->listening.find(event); it != w->listening.end()) {
        if (--it->second <= 0) w->listening.erase(it);
      }
      finish({webkit_script_message_reply_ref(reply),
              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))},
             CommandReply{std::string("null")});
    } else if (kind == "emit" || kind == "emit_to") {
      std::string event = property_string(message, "event");
      std::string payload = property_string(message, "payload");
      if (!self->gate(w, "plugin:event|" + kind, reply)) return TRUE;
      if (!is_valid_event_name(event) || !nlohmann::json::accept(payload)) {
        refuse(reply, "invalid event");
        return TRUE;
      }
      if (kind == "emit") {
        self->emit(std::nullopt, event, payload);
        if (self->hooks_.page_emit) self->hooks_.page_emit(event, payload);
      } else {
        self->emit(property_string(message, "target"), event, payload);
      }
      finish({webkit_script_message_reply_ref(reply),
              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))},
             CommandReply{std::string("null")});
    } else {
      refuse(reply, "unknown message");
    }
    return TRUE;
  }

  bool gate(Window* w, const std::string& command, WebKitScriptMessageReply* reply) {
    if (command_allowed(context_, w->label, command)) return true;
    refuse(reply, command + " not allowed on window " + w->label);
    return false;
  }

  void on_invoke(Window* w, JSCValue* message, WebKitScriptMessageReply* reply) {
    CommandInvocation invocation;
    invocation.window_label = w->label;
    invocation.command = property_string(message, "cmd");
    if (jsc_value_object_has_property(message, "bytes")) {
      JSCValue* array = jsc_value_object_get_property(message, "bytes");
      std::vector<uint8_t> body;
      if (jsc_value_is_array(array)) {
        JSCValue* length_value = jsc_value_object_get_property(array, "length");
        const int32_t length = jsc_value_to_int32(length_value);
        g_object_unref(length_value);
        body.reserve(static_cast<size_t>(std::max(length, 0)));
        for (int32_t i = 0; i < length; ++i) {
          JSCValue* item = jsc_value_object_get_property_at_index(array, static_cast<guint>(i));
          body.push_back(static_cast<uint8_t>(jsc_value_to_int32(item)));
          g_object_unref(item);
        }
      }
      g_object_unref(array);
      invocation.args_json = "{}";
      invocation.body = std::move(body);
    } else {
      invocation.args_json = property_string(message, "args");
      if (invocation.args_json.empty()) invocation.args_json = "{}";
    }
    if (invocation.command.starts_with("plugin:")) {
      if (!gate(w, invocation.command, reply)) return;
      auto answer = framework_command(w, invocation);
      finish({webkit_script_message_reply_ref(reply),
              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))},
             std::move(answer));
      return;
    }
    if (!hooks_.command) {
      refuse(reply, "Command " + invocation.command + " not found");
      return;
    }
    hooks_.command(std::move(invocation), responder(message, reply));
  }

  // The framework's own commands a page may use on its window.
  std::expected<CommandReply, std::string> framework_command(Window* w,
                                                             const CommandInvocation& call) {
    nlohmann::json args = nlohmann::json::parse(call.args_json, nullptr, false);
    if (!args.is_object()) args = nlohmann::json::object();
    const std::string& c = call.command;
    const std::string label = w->label;
    auto done = [](std::expected<void, std::string> r) -> std::expected<CommandReply, std::string> {
      if (!r) return std::unexpected(r.error());
      return CommandReply{std::string("null")};
    };
    auto number = [&](const char* key) { return args.value(key, 0.0); };
    if (c == "plugin:window|show") return done(show(label));
    if (c == "plugin:window|hide") return done(hide(label));
    if (c == "plugin:window|set_focus") return done(focus(label));
    if (c == "plugin:window|set_title") return done(set_title(label, args.value("title", "")));
    if (c == "plugin:window|set_size")
      return done(set_size(label, {number("width"), number("height")}));
    if (c == "plugin:window|set_position")
      return done(set_position(
          label, {static_cast<int32_t>(number("x")), static_cast<int32_t>(number("y"))}));
    if (c == "plugin:window|start_dragging" || c == "plugin:window|start_resize_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      int x = 0, y = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      if (c == "plugin:window|start_dragging") {
        gtk_window_begin_move_drag(GTK_WINDOW(w->widget), 1, x, y, GDK_CURRENT_TIME);
      } else {
        gtk_window_begin_resize_drag(GTK_WINDOW(w->widget), GDK_WINDOW_EDGE_SOUTH_EAST, 1, x, y,
                                     GDK_CURRENT_TIME);
      }
      return CommandReply{std::string("null")};
    }
    if (c == "plugin:window|outer_position" || c == "plugin:window|inner_position") {
      auto [position, size] = frame(w);
      return CommandReply{nlohmann::json{{"x", position.x}, {"y", position.y}}.dump()};
    }
    if (c == "plugin:window|outer_size" || c == "plugin:window|inner_size") {
      auto size = c == "plugin:window|outer_size" ? frame(w).second : *inner_size(label);
      return CommandReply{nlohmann::json{{"width", size.width}, {"height", size.height}}.dump()};
    }
    if (c == "plugin:window|scale_factor")
      return CommandReply{nlohmann::json(*scale_factor(label)).dump()};
    if (c == "plugin:window|is_visible")
      return CommandReply{nlohmann::json(*visible(label)).dump()};
    if (c == "plugin:window|is_focused")
      return CommandReply{
          nlohmann::json(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->widget)))).dump()};
    if (c == "plugin:window|title")
      return CommandReply{nlohmann::json(gtk_window_get_title(GTK_WINDOW(w->widget))).dump()};
    if (c == "plugin:window|current_monitor") {
      auto monitor = *current_monitor(label);
      if (!monitor) return CommandReply{std::string("null")};
      return CommandReply{nlohmann::json{
          {"name", monitor->name},
          {"position", {{"x", monitor->position.x}, {"y", monitor->position.y}}},
          {"size", {{"width", monitor->size.width}, {"height", monitor->size.height}}},
          {"workArea",
           {{"position", {{"x", monitor->work_position.x}, {"y", monitor->work_position.y}}},
            {"size",
             {{"width", monitor->work_size.width}, {"height", monitor->work_size.height}}}}},
          {"scaleFactor", monitor->scale_factor}}
                              .dump()};
    }
    if (c == "plugin:opener|open_url") {
      std::string url = args.value("url", "");
      if (!opener_allows(context_, url)) return std::unexpected("url not allowed: " + url);
      open_externally(url);
      return CommandReply{std::string("null")};
    }
    return std::unexpected(c + " is not available");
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
    if (w->resizing) {
      const std::pair now{configure->width, configure->height};
      if (now == w->resizing->to || now != w->resizing->from) w->resizing.reset();
    }
    if (w->host->hooks_.watch) w->host->hooks_.watch->configured();
    auto [position, size] = frame(w);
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
    std::string text = jsc_value_is_string(value) ? jsc_string(value) : "null";
    g_object_unref(value);
    (*done)(text);
  }

  static void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(std::expected<Snapshot, std::string>)>> done(
        static_cast<std::function<void(std::expected<Snapshot, std::string>)>*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
      std::string text = error ? error->message : "snapshot failed";
      if (error) g_error_free(error);
      return (*done)(std::unexpected(text));
    }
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
    cairo_surface_destroy(surface);
    (*done)(std::move(shot));
  }

  const AppContext& context_;
  HostHooks hooks_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  int visible_loading_ = 0;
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
