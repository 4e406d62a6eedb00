#include "desktop_facilities.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>

namespace tolvera::platform::linux_backend {
namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string take_message(GError* raw) {
  ErrorPtr error(raw);
  return error ? std::string(error->message) : std::string("unknown error");
}

int timeout_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::max<int64_t>(1, timeout.count()));
}

// Whether the server interprets markup in bodies; false when it cannot tell.
bool server_reads_body_markup(GDBusConnection* bus, int timeout) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, kNotifyName, kNotifyPath, kNotifyName,
                                               "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                               G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &raw));
  if (!reply) {
    ErrorPtr ignored(raw);
    return false;
  }
  GVariantIter* iter = nullptr;
  const gchar* cap = nullptr;
  bool markup = false;
  g_variant_get(reply.get(), "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &cap))
    if (std::string_view(cap) == "body-markup") markup = true;
  g_variant_iter_free(iter);
  return markup;
}

// The D-Bus wire takes only UTF-8; anything else is shown with replacement characters.
std::string valid_utf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace

std::expected<void, std::string> open_uri(std::string_view uri) {
  const std::string text(uri);
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw))
    return std::unexpected(take_message(raw));
  return {};
}

std::expected<void, std::string> clipboard_set_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected(std::string("no clipboard"));
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Keeps the text for readers after the application ends, where a manager offers that.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

std::string notification_body_text(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::expected<uint32_t, std::string> send_notification(const NotificationRequest& request) {
  GError* raw = nullptr;
  // A private connection: the shared one would outlive a test's private bus.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!address) return std::unexpected(take_message(raw));
  ConnectionPtr bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  g_free(address);
  if (!bus) return std::unexpected(take_message(raw));
  const int timeout = timeout_ms(request.timeout);
  const std::string title = valid_utf8(request.title);
  const std::string plain = valid_utf8(request.body);
  const std::string body =
      server_reads_body_markup(bus.get(), timeout) ? notification_body_text(plain) : plain;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", valid_utf8(request.app_name).c_str(), 0u, "",
                                 title.c_str(), body.c_str(), &actions, &hints, -1);
  VariantPtr reply(g_dbus_connection_call_sync(bus.get(), kNotifyName, kNotifyPath, kNotifyName,
                                               "Notify", args, G_VARIANT_TYPE("(u)"),
                                               G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &raw));
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!reply) return std::unexpected(take_message(raw));
  uint32_t id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  return id;
}

}  // namespace tolvera::platform::linux_backend
