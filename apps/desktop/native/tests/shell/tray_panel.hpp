#pragma once
// The desktop's panel for the host tests: the tray item of the program registers with it on
// the private session bus, and it lists and clicks that item's menu entries.
#include <gio/gio.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvera::host {

// The desktop's panel: owns the StatusNotifierWatcher name on its own main loop thread, takes
// the program's item registration and clicks its menu entries.
class TrayPanel {
 public:
  explicit TrayPanel(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Registered while the loop's context is the thread default, so calls arrive on the loop.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_) watch();
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~TrayPanel() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (info_) g_dbus_node_info_unref(info_);
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ok() const { return bus_ != nullptr && object_ != 0; }

  // How many items registered so far: each start of the program registers its own.
  size_t item_count() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::optional<std::string> item() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return items_.back();
  }

  struct Entry {
    int id = 0;
    std::string label;
  };
  // The menu's visible entries in order, as the panel lists them.
  std::vector<Entry> entries() {
    GVariant* layout = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return {};
    std::vector<Entry> out;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      int32_t id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const char* label = "";
      gboolean visible = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "visible", "b", &visible);
      if (visible) out.push_back({id, label});
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return out;
  }

  // The menu entry whose label is one of `labels`, as the panel lists it; -1 when none is.
  int entry(const std::vector<std::string>& labels) {
    for (const Entry& e : entries())
      if (std::find(labels.begin(), labels.end(), e.label) != labels.end()) return e.id;
    return -1;
  }

  bool click(int id) {
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  void watch() {
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      </interface></node>)";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable record{
        +[](GDBusConnection*, const char* sender, const char*, const char*, const char*,
            GVariant* params, GDBusMethodInvocation* call, gpointer self) {
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          auto* panel = static_cast<TrayPanel*>(self);
          {
            std::lock_guard lock(panel->mutex_);
            // An item may register by path only; its sender is then the name to call.
            panel->items_.push_back(service[0] == '/' ? sender : service);
          }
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

  GVariant* call(const char* path, const char* interface, const char* method, GVariant* params) {
    const std::optional<std::string> to = item();
    if (!to) {
      g_variant_unref(g_variant_ref_sink(params));
      return nullptr;
    }
    return g_dbus_connection_call_sync(bus_, to->c_str(), path, interface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0, owner_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> items_;
};

}  // namespace tolvera::host
