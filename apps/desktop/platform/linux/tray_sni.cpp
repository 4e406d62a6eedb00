// The tray as a StatusNotifierItem: the item and its dbusmenu are exported on our own
// connection to the session bus and registered with the StatusNotifierWatcher whenever one is
// on the bus. Panels read the drawn icon from IconPixmap (ARGB32, network byte order), the
// tooltip from ToolTip, and call Activate on a left click. Every callback arrives on the main
// context, where the icon was created.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/backends.hpp"
#include "platform/log.hpp"
#include "platform/tray.hpp"

namespace tolvera::platform {
namespace {

constexpr std::string_view kLogTarget = "tolvera_platform::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// dbusmenu takes "_" as the mnemonic mark; ours are literal.
std::string menu_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

// "Ctrl+Alt+L" → [["Control", "Alt", "L"]].
GVariant* shortcut_variant(std::string_view accelerator) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  while (!accelerator.empty()) {
    const size_t plus = accelerator.find('+');
    std::string key(accelerator.substr(0, plus));
    if (key == "Ctrl") key = "Control";
    g_variant_builder_add(&keys, "s", key.c_str());
    if (plus == std::string_view::npos) break;
    accelerator.remove_prefix(plus + 1);
  }
  GVariantBuilder outer;
  g_variant_builder_init(&outer, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&outer, g_variant_builder_end(&keys));
  return g_variant_builder_end(&outer);
}

class SniIcon final : public TrayIcon {
 public:
  SniIcon(GDBusConnection* bus, TrayConfig config) : bus_(bus), config_(std::move(config)) {}
  ~SniIcon() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (name_id_) g_bus_unown_name(name_id_);
    if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
    if (menu_id_) g_dbus_connection_unregister_object(bus_, menu_id_);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  std::expected<void, std::string> start();

  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    config_.tooltip = text;
    emit_item("NewToolTip");
    return {};
  }
  std::expected<void, std::string> set_icon(const TrayImage& image) override {
    config_.icon = image;
    emit_item("NewIcon");
    return {};
  }
  std::expected<void, std::string> set_item_label(std::string_view id,
                                                  std::string_view label) override {
    return update(id, [&](TrayMenuEntry& e) { e.label = label; });
  }
  std::expected<void, std::string> set_item_enabled(std::string_view id, bool enabled) override {
    return update(id, [&](TrayMenuEntry& e) { e.enabled = enabled; });
  }
  std::expected<void, std::string> set_item_accelerator(std::string_view id,
                                                        std::string_view accelerator) override {
    return update(id, [&](TrayMenuEntry& e) { e.accelerator = accelerator; });
  }

 private:
  static void on_item_call(GDBusConnection*, const char*, const char*, const char* interface,
                           const char* method, GVariant* params, GDBusMethodInvocation* call,
                           gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*,
                                   const char* interface, const char* name, GError**,
                                   gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self);

  GVariant* item_property(std::string_view name) const;
  GVariant* menu_property(std::string_view name) const;
  void menu_call(std::string_view method, GVariant* params, GDBusMethodInvocation* call);
  GVariant* entry_properties(size_t index) const;
  GVariant* layout(int32_t parent) const;
  GVariant* pixmaps() const;
  void emit_item(const char* signal);
  template <class Change>
  std::expected<void, std::string> update(std::string_view id, Change change);

  GDBusConnection* bus_;
  TrayConfig config_;
  std::string bus_name_;
  guint item_id_ = 0, menu_id_ = 0, name_id_ = 0, watch_id_ = 0;
  uint32_t revision_ = 1;
  bool warned_ = false;
  bool registered_ = false;
};

std::expected<void, std::string> SniIcon::start() {
  static std::atomic<int> serial{0};
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++serial);
  static const GDBusInterfaceVTable vtable{&on_item_call, &on_get_property, nullptr, {}};
  GError* error = nullptr;
  item_id_ = g_dbus_connection_register_object(bus_, kItemPath, node_info()->interfaces[0], &vtable,
                                               this, nullptr, &error);
  if (item_id_)
    menu_id_ = g_dbus_connection_register_object(bus_, kMenuPath, node_info()->interfaces[1],
                                                 &vtable, this, nullptr, &error);
  if (!menu_id_) {
    std::string text = error ? error->message : "cannot export the tray item";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  name_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          nullptr, nullptr, nullptr, nullptr);
  watch_id_ =
      g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &on_watcher_appeared, &on_watcher_vanished, this, nullptr);
  return {};
}

void SniIcon::on_watcher_appeared(GDBusConnection* bus, const char*, const char*, gpointer self) {
  auto* icon = static_cast<SniIcon*>(self);
  g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem",
                         g_variant_new("(s)", icon->bus_name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  icon->registered_ = true;
  log::info(kLogTarget, "tray item registered as {}", icon->bus_name_);
}

void SniIcon::on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
  auto* icon = static_cast<SniIcon*>(self);
  icon->registered_ = false;
  if (icon->warned_) return;
  icon->warned_ = true;
  log::warn(kLogTarget,
            "no tray host (StatusNotifierWatcher) on the session bus: no tray icon until one "
            "appears");
}

GVariant* SniIcon::pixmaps() const {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  auto add = [&list](const TrayImage& image) {
    if (!image.width || image.rgba.size() != size_t(image.width) * image.height * 4) return;
    std::vector<uint8_t> argb(image.rgba.size());
    for (size_t p = 0; p < image.rgba.size(); p += 4) {
      argb[p] = image.rgba[p + 3];
      argb[p + 1] = image.rgba[p];
      argb[p + 2] = image.rgba[p + 1];
      argb[p + 3] = image.rgba[p + 2];
    }
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(uint8_t));
    g_variant_builder_add(&list, "(ii@ay)", int32_t(image.width), int32_t(image.height), bytes);
  };
  add(config_.icon);
  for (const TrayImage& other : config_.icon.sizes) add(other);
  return g_variant_builder_end(&list);
}

GVariant* SniIcon::item_property(std::string_view name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(config_.id.c_str());
  if (name == "Title") return g_variant_new_string(config_.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName")
    return g_variant_new_string("");
  if (name == "IconPixmap") return pixmaps();
  if (name == "ToolTip") {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_builder_end(&none), config_.tooltip.c_str(),
                         "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(false);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

GVariant* SniIcon::menu_property(std::string_view name) const {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

GVariant* SniIcon::on_get_property(GDBusConnection*, const char*, const char*,
                                   const char* interface, const char* name, GError** error,
                                   gpointer self) {
  auto* icon = static_cast<SniIcon*>(self);
  GVariant* value = std::string_view(interface) == "com.canonical.dbusmenu"
                        ? icon->menu_property(name)
                        : icon->item_property(name);
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// Menu entry ids on the bus are positions + 1; 0 is the root.
GVariant* SniIcon::entry_properties(size_t index) const {
  const TrayMenuEntry& entry = config_.menu[index];
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (entry.id.empty()) {
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&props, "{sv}", "label",
                          g_variant_new_string(menu_label(entry.label).c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
    if (!entry.accelerator.empty())
      g_variant_builder_add(&props, "{sv}", "shortcut", shortcut_variant(entry.accelerator));
  }
  g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(entry.visible));
  return g_variant_builder_end(&props);
}

GVariant* SniIcon::layout(int32_t parent) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  GVariantBuilder root_props;
  g_variant_builder_init(&root_props, G_VARIANT_TYPE("a{sv}"));
  if (parent == 0) {
    g_variant_builder_add(&root_props, "{sv}", "children-display", g_variant_new_string("submenu"));
    for (size_t i = 0; i < config_.menu.size(); ++i) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
      GVariant* child = g_variant_new("(i@a{sv}@av)", int32_t(i + 1), entry_properties(i),
                                      g_variant_builder_end(&none));
      g_variant_builder_add(&children, "v", child);
    }
    return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&root_props),
                         g_variant_builder_end(&children));
  }
  g_variant_builder_clear(&root_props);
  const size_t index = size_t(parent - 1);
  return g_variant_new("(i@a{sv}@av)", parent, entry_properties(index),
                       g_variant_builder_end(&children));
}

void SniIcon::menu_call(std::string_view method, GVariant* params, GDBusMethodInvocation* call) {
  const auto valid = [this](int32_t id) { return id >= 0 && size_t(id) <= config_.menu.size(); };
  if (method == "GetLayout") {
    int32_t parent = 0, depth = 0;
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    if (!valid(parent))
      return g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error",
                                                        "no such menu item");
    return g_dbus_method_invocation_return_value(
        call, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent)));
  }
  if (method == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    int32_t id = 0;
    while (g_variant_iter_next(ids, "i", &id))
      if (id > 0 && valid(id))
        g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(size_t(id - 1)));
    g_variant_iter_free(ids);
    return g_dbus_method_invocation_return_value(
        call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  }
  if (method == "GetProperty") {
    int32_t id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* props = id > 0 && valid(id) ? entry_properties(size_t(id - 1)) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (!value)
      return g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error",
                                                        "no such property");
    return g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
  }
  if (method == "Event" || method == "EventGroup") {
    std::vector<int32_t> clicked;
    if (method == "Event") {
      int32_t id = 0;
      const char* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      if (std::string_view(event) == "clicked") clicked.push_back(id);
      g_dbus_method_invocation_return_value(call, nullptr);
    } else {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      int32_t id = 0;
      const char* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr))
        if (std::string_view(event) == "clicked") clicked.push_back(id);
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    }
    for (int32_t id : clicked) {
      if (id <= 0 || !valid(id)) continue;
      const TrayMenuEntry& entry = config_.menu[size_t(id - 1)];
      if (entry.id.empty() || !entry.enabled || !entry.visible || !config_.on_menu) continue;
      const std::string chosen = entry.id;  // the handler may relabel the menu
      config_.on_menu(chosen);
    }
    return;
  }
  if (method == "AboutToShow")
    return g_dbus_method_invocation_return_value(call, g_variant_new("(b)", false));
  if (method == "AboutToShowGroup")
    return g_dbus_method_invocation_return_value(
        call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                            g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "unknown method");
}

void SniIcon::on_item_call(GDBusConnection*, const char*, const char*, const char* interface,
                           const char* method, GVariant* params, GDBusMethodInvocation* call,
                           gpointer self) {
  auto* icon = static_cast<SniIcon*>(self);
  const std::string_view name = method;
  if (std::string_view(interface) == "com.canonical.dbusmenu")
    return icon->menu_call(name, params, call);
  g_dbus_method_invocation_return_value(call, nullptr);
  if (!icon->config_.on_click) return;
  // A panel calls Activate for a finished left click and SecondaryActivate for the middle one;
  // the right button opens the menu itself.
  if (name == "Activate")
    icon->config_.on_click({TrayClickKind::Click, TrayButton::Left, TrayButtonState::Released});
  else if (name == "SecondaryActivate")
    icon->config_.on_click({TrayClickKind::Click, TrayButton::Middle, TrayButtonState::Released});
}

void SniIcon::emit_item(const char* signal) {
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal,
                                nullptr, nullptr);
}

template <class Change>
std::expected<void, std::string> SniIcon::update(std::string_view id, Change change) {
  auto it = std::find_if(config_.menu.begin(), config_.menu.end(),
                         [&](const TrayMenuEntry& e) { return !e.id.empty() && e.id == id; });
  if (it == config_.menu.end()) return std::unexpected(fmt::format("no menu item {}", id));
  change(*it);
  const auto index = size_t(it - config_.menu.begin());
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_add(&updated, "(i@a{sv})", int32_t(index + 1), entry_properties(index));
  GVariantBuilder removed;
  g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
  ++revision_;
  g_dbus_connection_emit_signal(
      bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
      g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                    g_variant_builder_end(&removed)),
      nullptr);
  return {};
}

// The desktop's colour scheme through the settings portal (kept current by its change signal,
// so a check costs no bus traffic), else GTK's theme settings; every failure counts as dark.
class ThemeProbe {
 public:
  bool light();

 private:
  static void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant* params, gpointer self);
  void start();
  static int scheme_of(GVariant* value);

  bool started_ = false;
  GDBusConnection* bus_ = nullptr;
  int scheme_ = -1;  // 0 none, 1 dark, 2 light; -1 no portal
};

int ThemeProbe::scheme_of(GVariant* value) {
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  int scheme = -1;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
    scheme = static_cast<int>(g_variant_get_uint32(value));
  if (value) g_variant_unref(value);
  return scheme;
}

void ThemeProbe::on_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* params, gpointer self) {
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &space, &key, &value);
  if (std::string_view(space) == "org.freedesktop.appearance" &&
      std::string_view(key) == "color-scheme")
    static_cast<ThemeProbe*>(self)->scheme_ = scheme_of(value);
  else if (value)
    g_variant_unref(value);
}

void ThemeProbe::start() {
  started_ = true;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (!reply) return;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  scheme_ = scheme_of(value);
  g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.portal.Desktop",
                                     "org.freedesktop.portal.Settings", "SettingChanged",
                                     "/org/freedesktop/portal/desktop", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, &on_changed, this, nullptr);
}

bool ThemeProbe::light() {
  if (!started_) start();
  if (scheme_ == 1) return false;
  if (scheme_ == 2) return true;
  if (!gdk_display_get_default()) return false;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return !prefer_dark && name.find("dark") == std::string::npos;
}

class SniTrayHost final : public TrayHost {
 public:
  std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayConfig config) override {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    if (!bus) {
      std::string text = fmt::format("no session bus: {}", error ? error->message : "unknown");
      if (error) g_error_free(error);
      return std::unexpected(std::move(text));
    }
    auto icon = std::make_shared<SniIcon>(bus, std::move(config));
    if (auto started = icon->start(); !started) return std::unexpected(started.error());
    return icon;
  }

  bool light_theme() override { return theme_.light(); }

  void confirm(ConfirmDialog dialog, std::function<void(bool)> answer) override {
    if (!gdk_display_get_default()) {
      log::warn(kLogTarget, "no display for the confirmation \"{}\"", dialog.title);
      return answer(false);
    }
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.ok.c_str(), GTK_RESPONSE_ACCEPT);
    auto* held = new std::function<void(bool)>(std::move(answer));
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          // Destroying the dialog frees `data`: the answer is taken out first.
          auto callback = std::move(*static_cast<std::function<void(bool)>*>(data));
          gtk_widget_destroy(GTK_WIDGET(self));
          callback(response == GTK_RESPONSE_ACCEPT);
        }),
        held,
        +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(box);
  }

 private:
  ThemeProbe theme_;
};

}  // namespace

std::shared_ptr<TrayHost> make_status_notifier_tray() {
  return std::make_shared<SniTrayHost>();
}

}  // namespace tolvera::platform
