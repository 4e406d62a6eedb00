// The StatusNotifierItem tray on a private session bus, with the test as the panel: it owns
// the watcher name, takes the item's registration and reads and drives the item and its menu
// over the bus as a desktop panel does.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/backends.hpp"
#include "platform/tray.hpp"
#include "support/session_bus.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace tolvera::platform {
namespace {

using namespace std::chrono_literals;

// Runs the default main context until `done` or about 20 s.
template <class Done>
bool spin_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Panel {
 public:
  explicit Panel(const std::string& address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Panel() {
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) g_object_unref(bus_);
  }
  bool ok() const { return bus_ != nullptr; }

  // Becomes the watcher: records every item that registers.
  void watch() {
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      </interface></node>)";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable record{
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
            GDBusMethodInvocation* call, gpointer self) {
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          static_cast<Panel*>(self)->items_.push_back(service);
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", info_->interfaces[0], &record, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
  }
  const std::vector<std::string>& items() const { return items_; }

  // A call answered while the main context runs (the item lives on it too).
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* params) {
    struct Result {
      GVariant* value = nullptr;
      bool done = false;
    } result;
    g_dbus_connection_call(
        bus_, items_.at(0).c_str(), path, interface, method, params, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* out = static_cast<Result*>(data);
          out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          out->done = true;
        },
        &result);
    spin_until([&] { return result.done; });
    return result.value;
  }
  GVariant* property(const char* interface, const char* name) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0, owner_ = 0;
  std::vector<std::string> items_;
};

// The desktop's settings portal with one setting, the colour scheme. It answers on a thread
// of its own: the tray reads it with a blocking call from the test's thread.
class SettingsPortal {
 public:
  SettingsPortal(const std::string& address, uint32_t scheme) : scheme_(scheme) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    ready_changed_.wait(lock, [&] { return ready_.has_value(); });
  }
  ~SettingsPortal() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ready_.value_or(false); }
  // What the portal sends when the user picks another scheme.
  // Announces `scheme` until `seen` holds (about 20 s at most). Announced again every 200 ms:
  // a subscriber drops what a well-known name sends before it has learnt the name's owner.
  template <class Seen>
  bool announce_until(uint32_t scheme, Seen seen) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      change(scheme);
      const auto next = std::chrono::steady_clock::now() + 200ms;
      while (std::chrono::steady_clock::now() < next) {
        if (seen()) return true;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
      }
    }
    return seen();
  }

  void change(uint32_t scheme) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
  }

 private:
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* xml = R"(<node><interface name="org.freedesktop.portal.Settings">
      <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method></interface></node>)";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable read{
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
            GDBusMethodInvocation* call, gpointer self) {
          const char* space = nullptr;
          const char* key = nullptr;
          g_variant_get(params, "(&s&s)", &space, &key);
          if (std::string_view(space) != "org.freedesktop.appearance" ||
              std::string_view(key) != "color-scheme")
            return g_dbus_method_invocation_return_dbus_error(
                call, "org.freedesktop.portal.Error.NotFound", "no such setting");
          // The portal wraps the value in one more variant.
          GVariant* value = g_variant_new_uint32(static_cast<SettingsPortal*>(self)->scheme_);
          g_dbus_method_invocation_return_value(call,
                                                g_variant_new("(v)", g_variant_new_variant(value)));
        },
        nullptr,
        nullptr,
        {}};
    guint object = 0, owner = 0;
    if (bus_) {
      object =
          g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                            info->interfaces[0], &read, this, nullptr, nullptr);
      owner = g_bus_own_name_on_connection(
          bus_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const char*, gpointer self) {
            static_cast<SettingsPortal*>(self)->set_ready(true);
          },
          +[](GDBusConnection*, const char*, gpointer self) {
            static_cast<SettingsPortal*>(self)->set_ready(false);
          },
          this, nullptr);
      g_main_loop_run(loop_);
    } else {
      set_ready(false);
    }
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus_, object);
    if (bus_) g_object_unref(bus_);
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
  }
  void set_ready(bool ok) {
    std::lock_guard lock(mutex_);
    if (!ready_) ready_ = ok;
    ready_changed_.notify_all();
  }

  const uint32_t scheme_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  std::optional<bool> ready_;
};

struct Seen {
  std::vector<std::string> menu;
  int left_clicks = 0;
};

TrayConfig config(Seen& seen) {
  TrayConfig c;
  c.id = "vq-tray";
  c.title = "Tolvera";
  c.tooltip = "Tolvera 1 — off";
  c.icon = {2, 1, {10, 20, 30, 40, 50, 60, 70, 80}, {{1, 1, {1, 2, 3, 4}, {}}}};
  c.menu = {{"login", "Sign in…", true, {}, true},
            {"call", "Make_a call", true, "Ctrl+Alt+L", true},
            {},
            {"sign-out", "Sign out…", false, {}, true},
            {"quit", "Quit", true, {}, true},
            {"copy-link", "Copy", false, {}, false}};
  c.on_menu = [&seen](std::string_view id) { seen.menu.emplace_back(id); };
  c.on_click = [&seen](const TrayClick& click) {
    if (click.button == TrayButton::Left && click.state == TrayButtonState::Released)
      ++seen.left_clicks;
  };
  return c;
}

TEST(StatusNotifierTray, PanelSeesTheItemItsMenuAndDrivesIt) {
  // One private bus per process: the portal's part shares it (see the end).
  test::PrivateSessionBus bus(/*with_secret_service=*/false);
  if (!bus.problem().empty()) GTEST_SKIP() << bus.problem();
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  Panel panel(bus.address());
  ASSERT_TRUE(panel.ok());
  auto host = make_status_notifier_tray();
  Seen seen;
  // No watcher yet: the item is made anyway and registers once a panel appears.
  auto icon = host->create(config(seen));
  ASSERT_TRUE(icon) << icon.error();
  panel.watch();
  ASSERT_TRUE(spin_until([&] { return !panel.items().empty(); }));

  // The drawn image goes out as ARGB in network byte order.
  GVariant* pixmaps = panel.property("org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_TRUE(pixmaps);
  int32_t w = 0, h = 0;
  GVariant* bytes = nullptr;
  GVariantIter* it = nullptr;
  g_variant_get(pixmaps, "a(iiay)", &it);
  ASSERT_TRUE(g_variant_iter_next(it, "(ii@ay)", &w, &h, &bytes));
  gsize n = 0;
  auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(std::vector<uint8_t>(data, data + n),
            (std::vector<uint8_t>{40, 10, 20, 30, 80, 50, 60, 70}));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  g_variant_unref(bytes);
  // Every size drawn goes out, for the panel to pick from.
  ASSERT_TRUE(g_variant_iter_next(it, "(ii@ay)", &w, &h, &bytes));
  data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(std::vector<uint8_t>(data, data + n), (std::vector<uint8_t>{4, 1, 2, 3}));
  EXPECT_EQ(w, 1);
  g_variant_unref(bytes);
  EXPECT_FALSE(g_variant_iter_next(it, "(ii@ay)", &w, &h, &bytes));
  g_variant_iter_free(it);
  g_variant_unref(pixmaps);

  ASSERT_TRUE((*icon)->set_tooltip("Tolvera 1 — on"));
  GVariant* tip = panel.property("org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_TRUE(tip);
  const char* title = nullptr;
  g_variant_get_child(tip, 2, "&s", &title);
  EXPECT_STREQ(title, "Tolvera 1 — on");
  g_variant_unref(tip);
  GVariant* is_menu = panel.property("org.kde.StatusNotifierItem", "ItemIsMenu");
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  // The menu: entries in order, labels with literal underscores, enabled states, the shortcut.
  ASSERT_TRUE((*icon)->set_item_enabled("sign-out", true));
  GVariant* layout = panel.call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> shown;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    GVariant* props = g_variant_get_child_value(child, 1);
    gboolean visible = TRUE, enabled = TRUE;
    const char* label = "";
    const char* type = "";
    g_variant_lookup(props, "visible", "b", &visible);
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    if (visible)
      shown.push_back(std::string(type).empty() ? fmt::format("{}{}", label, enabled ? "" : "(off)")
                                                : "-");
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{"Sign in…", "Make__a call", "-", "Sign out…", "Quit"}));
  g_variant_unref(layout);

  // Clicks: the left click activates; a menu click reaches the handler only for a shown,
  // enabled entry.
  g_variant_unref(panel.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                             g_variant_new("(ii)", 0, 0)));
  EXPECT_EQ(seen.left_clicks, 1);
  ASSERT_TRUE((*icon)->set_item_enabled("login", false));
  for (int id : {1, 5, 6})
    g_variant_unref(panel.call("/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
  EXPECT_EQ(seen.menu, (std::vector<std::string>{"quit"}));

  // The panels' shade: the desktop's colour scheme from the settings portal (1 dark, 2 light),
  // kept current by its signal; with no preference (0) GTK's theme decides, here a light one.
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv no_accessibility_bus("NO_AT_BRIDGE", "1");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita",
               "gtk-application-prefer-dark-theme", FALSE, nullptr);
  SettingsPortal portal(bus.address(), 1);
  ASSERT_TRUE(portal.ok());
  EXPECT_FALSE(host->light_theme());
  EXPECT_TRUE(portal.announce_until(2, [&] { return host->light_theme(); }));
  EXPECT_TRUE(portal.announce_until(1, [&] { return !host->light_theme(); }));
  EXPECT_TRUE(portal.announce_until(0, [&] { return host->light_theme(); }));
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_FALSE(host->light_theme());
}

}  // namespace
}  // namespace tolvera::platform
