#pragma once
// The desktop facilities of the Linux backend: the URL opener (GIO's default handler for the
// scheme), the clipboard (GTK's) and system notifications (org.freedesktop.Notifications on
// the session bus). Text from the pages is only ever data here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvera::platform::linux_backend {

// Hands `uri` to the handler the desktop registered for its scheme, as one argument.
std::expected<void, std::string> open_uri(std::string_view uri);

// Main thread, GTK initialised: `text` becomes the CLIPBOARD selection's plain text.
std::expected<void, std::string> clipboard_set_text(std::string_view text);

struct NotificationRequest {
  std::string app_name;
  std::string title;
  std::string body;
  // The longest a round trip to the notification server may take.
  std::chrono::milliseconds timeout{5000};
};

// Escapes &, < and > so a server that reads markup in bodies shows the text as written.
std::string notification_body_text(std::string_view body);

// Any thread. Shows the notification through the session bus named by the environment
// (DBUS_SESSION_BUS_ADDRESS); its id on the server, or why not.
std::expected<uint32_t, std::string> send_notification(const NotificationRequest& request);

}  // namespace tolvera::platform::linux_backend
