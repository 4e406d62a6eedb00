// System notifications against a notification server of the test's own on a private session
// bus, the escaping that keeps page text from being read as markup, and the clipboard as
// another client of a private X server reads it.

#include "desktop_facilities.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/session_bus.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines short macros (None, Success, True) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tolvera::platform {
namespace {

using linux_backend::NotificationRequest;
using linux_backend::send_notification;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

struct Shown {
  std::string app_name;
  std::string summary;
  std::string body;
};

// Owns org.freedesktop.Notifications on the bus at `address` from a thread of its own and
// records every notification.
class NotificationServer {
 public:
  NotificationServer(std::string address, bool body_markup)
      : address_(std::move(address)), body_markup_(body_markup) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_.has_value(); });
  }
  ~NotificationServer() {
    if (loop_) g_main_context_invoke(context_, &NotificationServer::quit, loop_);
    thread_.join();
  }

  // Empty when the server owns its name.
  std::string problem() {
    std::lock_guard lock(mutex_);
    return ready_.value_or("");
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  void finish_start(std::string problem) {
    std::lock_guard lock(mutex_);
    if (!ready_) ready_ = std::move(problem);
    changed_.notify_all();
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<NotificationServer*>(self_ptr);
    if (std::string_view(method) == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      if (self->body_markup_) g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                  nullptr, nullptr);
    uint32_t id = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->shown_.push_back({app, summary, body});
      id = static_cast<uint32_t>(self->shown_.size());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (bus) {
      static const GDBusInterfaceVTable vtable = {
          &NotificationServer::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      if (owned) {
        g_variant_unref(owned);
        loop_ = g_main_loop_new(context_, FALSE);
        finish_start("");
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
      }
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    finish_start(error ? error->message : "no bus");
    if (error) g_error_free(error);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string address_;
  bool body_markup_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> ready_;
  std::vector<Shown> shown_;
};

// One test: a process gets one private bus.
TEST(Notifications, PageTextArrivesAsWrittenWhateverTheServerReads) {
  test::PrivateSessionBus bus(false);
  if (!bus.problem().empty()) GTEST_SKIP() << bus.problem();
  struct Case {
    bool body_markup;
    const char* body_sent;
  };
  const Case cases[] = {
      {false, "a & <i>b</i> > c"},
      {true, "a &amp; &lt;i&gt;b&lt;/i&gt; &gt; c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_markup);
    NotificationServer server(bus.address(), c.body_markup);
    ASSERT_EQ(server.problem(), "");
    auto id = send_notification(
        {.app_name = "Tolvera", .title = " <b>Hi</b> ", .body = "a & <i>b</i> > c"});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 1u);
    auto shown = server.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_name, "Tolvera");
    EXPECT_EQ(shown[0].summary, " <b>Hi</b> ");
    EXPECT_EQ(shown[0].body, c.body_sent);
  }

  // The servers are gone: the caller hears why instead of waiting.
  auto nobody = send_notification({.app_name = "Tolvera",
                                   .title = "t",
                                   .body = "b",
                                   .timeout = std::chrono::milliseconds(5000)});
  ASSERT_FALSE(nobody);
  EXPECT_FALSE(nobody.error().empty());
}

TEST(Notifications, BodyEscaping) {
  EXPECT_EQ(linux_backend::notification_body_text("plain"), "plain");
  EXPECT_EQ(linux_backend::notification_body_text("<a href='x'>&amp;</a>"),
            "&lt;a href='x'&gt;&amp;amp;&lt;/a&gt;");
}

// CLIPBOARD as UTF-8 text, asked for by a client of its own on `display`, the way another
// application pastes; none when the owner does not answer within `limit`.
std::optional<std::string> read_clipboard(const std::string& display,
                                          std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom property = XInternAtom(d, "TOLVERA_TEST_PASTE", False);
  XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
  XFlush(d);
  std::optional<std::string> text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    if (!XPending(d)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type != SelectionNotify) continue;
    answered = true;
    if (event.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      text = std::string(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return text;
}

TEST(Clipboard, TextReachesOtherClientsOfTheDisplay) {
  // GTK binds to the first display it opens, for the life of the process: a repeat would
  // talk to an X server that is gone.
  static bool gtk_used = false;
  if (std::exchange(gtk_used, true))
    GTEST_SKIP() << "GTK already opened a display in this process; run this test alone";
  test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.error();
  test::ScopedEnv display("DISPLAY", x.display().c_str());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  const std::string text = "Olá <b>&amp;</b> \"x\"";
  ASSERT_TRUE(linux_backend::clipboard_set_text(text));
  std::atomic<bool> done{false};
  std::optional<std::string> pasted;
  std::thread reader([&] {
    pasted = read_clipboard(x.display(), std::chrono::seconds(30));
    done.store(true);
  });
  // The owner answers from its main loop, as the application's does.
  while (!done.load()) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_EQ(pasted, text);
}

}  // namespace
}  // namespace tolvera::platform
