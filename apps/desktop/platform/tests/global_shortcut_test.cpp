// Desktop-wide shortcuts on X11: how a shortcut text reads, presses typed on a private Xvfb
// reaching the application's handler whatever lock is lit, and a key another client holds
// reported as taken without leaving half a grab behind.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "global_shortcut_x11.hpp"
#include "platform/linux/backends.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::linux_backend::parse_shortcut;
using platform::linux_backend::ShortcutError;
using platform::linux_backend::X11ShortcutGrabber;

TEST(ShortcutText, ReadsModifiersAndOneKey) {
  struct Case {
    std::string_view text;
    uint16_t modifiers;
    uint32_t keysym;
  };
  const Case good[] = {
      {"Ctrl+Alt+L", XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, XK_l},
      {"control+SHIFT+7", XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT, XK_7},
      {"Super+Space", XCB_MOD_MASK_4, XK_space},
      {"Meta+F12", XCB_MOD_MASK_4, XK_F12},
      {"F1", 0, XK_F1},
  };
  for (const auto& c : good) {
    auto keys = parse_shortcut(c.text);
    ASSERT_TRUE(keys) << c.text << ": " << keys.error();
    EXPECT_EQ(keys->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(keys->keysym, c.keysym) << c.text;
  }
  for (std::string_view bad :
       {"", "Ctrl+", "+L", "Ctrl++L", "Hyper+L", "Ctrl+LL", "F0", "F25", "Ctrl+Alt+é"})
    EXPECT_FALSE(parse_shortcut(bad)) << bad;
}

// A client of the test's own holding one grab on the root window, as another program would.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(conn_); }
  // Grabs the key typing `keysym` with exactly `modifiers`; true when the server agreed.
  bool grab(uint32_t keysym, uint16_t modifiers) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* map = xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    xcb_keycode_t keycode = 0;
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map) && keycode == 0; ++i)
      if (syms[i] == keysym)
        keycode = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
    std::free(map);
    xcb_generic_error_t* error =
        xcb_request_check(conn_, xcb_grab_key_checked(conn_, 1, root_, modifiers, keycode,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(error);
    return error == nullptr;
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
};

constexpr uint16_t kCtrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

TEST(X11ShortcutGrab, AKeyAnotherClientHoldsIsTakenAndNoHalfGrabStays) {
  test::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  {
    OtherClient other(xvfb.display());
    ASSERT_TRUE(other.grab(XK_l, kCtrlAlt));
    auto ours = X11ShortcutGrabber::connect(xvfb.display());
    ASSERT_TRUE(ours) << ours.error().text;
    auto grabbed = (*ours)->grab("Ctrl+Alt+L");
    ASSERT_FALSE(grabbed);
    EXPECT_EQ(grabbed.error().kind, ShortcutError::Kind::Taken);
    EXPECT_EQ(grabbed.error().text, "another program holds Ctrl+Alt+L");
    // A different shortcut on the same connection is still free.
    EXPECT_TRUE((*ours)->grab("Ctrl+Alt+K"));
  }
  {
    // Held only with Caps Lock lit: still taken, and what we grabbed before finding that out
    // is given back, so a third program can take the plain combination.
    OtherClient other(xvfb.display());
    ASSERT_TRUE(other.grab(XK_l, kCtrlAlt | XCB_MOD_MASK_LOCK));
    auto ours = X11ShortcutGrabber::connect(xvfb.display());
    ASSERT_TRUE(ours);
    auto grabbed = (*ours)->grab("Ctrl+Alt+L");
    ASSERT_FALSE(grabbed);
    EXPECT_EQ(grabbed.error().kind, ShortcutError::Kind::Taken);
    OtherClient third(xvfb.display());
    EXPECT_TRUE(third.grab(XK_l, kCtrlAlt));
  }
  // Once those clients are gone the shortcut is ours, and asking again changes nothing.
  auto ours = X11ShortcutGrabber::connect(xvfb.display());
  ASSERT_TRUE(ours);
  EXPECT_TRUE((*ours)->grab("Ctrl+Alt+L"));
  EXPECT_TRUE((*ours)->grab("Ctrl+Alt+L"));
  EXPECT_FALSE(OtherClient(xvfb.display()).grab(XK_l, kCtrlAlt));
}

TEST(X11ShortcutGrab, RefusesWithoutADisplayOrForAnUnreadableShortcut) {
  auto none = X11ShortcutGrabber::connect(":65000");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ShortcutError::Kind::NoDisplay);
  test::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  auto ours = X11ShortcutGrabber::connect(xvfb.display());
  ASSERT_TRUE(ours);
  auto bad = (*ours)->grab("Ctrl+Hyper+L");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ShortcutError::Kind::BadShortcut);
}

struct Presses {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, bool>> seen;
  bool all_on_main = true;

  bool wait_for(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return seen.size() >= count; });
  }
};

// The application's path end to end: registered in the set-up hook, typed with xdotool while
// other keys and lock states come and go, delivered to the handler on the main thread.
TEST(X11ShortcutGrab, PressesReachTheApplicationsHandlerWhateverLockIsLit) {
  if (test::xdotool_path().empty()) GTEST_SKIP() << "xdotool is not installed";
  test::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  Presses presses;
  const auto main_id = std::this_thread::get_id();
  std::optional<std::expected<void, std::string>> registered;

  platform::AppBuilder builder;
  builder.global_shortcuts([&](platform::App&, std::string_view shortcut, bool pressed) {
    std::lock_guard lock(presses.mutex);
    presses.all_on_main = presses.all_on_main && std::this_thread::get_id() == main_id;
    presses.seen.emplace_back(std::string(shortcut), pressed);
    presses.changed.notify_all();
  });
  builder.setup([&](platform::App& app) -> std::expected<void, std::string> {
    registered = app.register_global_shortcut("Ctrl+Alt+L");
    return {};
  });
  platform::AppContext context;
  context.identifier = "com.tolvera.test.shortcut";
  context.product_name = "Test";
  auto application = platform::build_application(std::move(builder), context, {"test"});
  ASSERT_TRUE(application) << application.error();

  std::thread typist;
  bool typed = true;
  bool delivered = false;
  auto code = (*application)->run([&](platform::App& app, platform::RunEvent& e) {
    if (e.kind() != platform::RunEventKind::Ready) return;
    typist = std::thread([&, &app = app] {
      const std::string& d = xvfb.display();
      // Neither a key alone nor one modifier short of the shortcut reaches the handler.
      typed = test::xdotool(d, {"key", "l", "ctrl+l", "alt+l", "ctrl+alt+l"}) &&
              test::xdotool(d, {"key", "Caps_Lock", "ctrl+alt+l", "Caps_Lock"}) &&
              test::xdotool(d, {"key", "Num_Lock", "ctrl+alt+l", "Num_Lock"});
      delivered = typed && presses.wait_for(6);
      app.exit(0);
    });
  });
  typist.join();
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(registered.has_value());
  EXPECT_TRUE(*registered) << registered->error();
  ASSERT_TRUE(typed);
  EXPECT_TRUE(delivered);
  std::lock_guard lock(presses.mutex);
  const std::pair<std::string, bool> down{"Ctrl+Alt+L", true}, up{"Ctrl+Alt+L", false};
  EXPECT_EQ(presses.seen, (std::vector{down, up, down, up, down, up}));
  EXPECT_TRUE(presses.all_on_main);
}

// An application built without the facility answers as before, without touching the display.
TEST(X11ShortcutGrab, AnApplicationWithoutTheFacilityRefuses) {
  platform::AppBuilder builder;
  std::optional<std::expected<void, std::string>> registered;
  builder.setup([&](platform::App& app) -> std::expected<void, std::string> {
    registered = app.register_global_shortcut("Ctrl+Alt+L");
    app.exit(0);
    return {};
  });
  platform::AppContext context;
  context.identifier = "com.tolvera.test.shortcut";
  auto application = platform::build_application(std::move(builder), context, {"test"});
  ASSERT_TRUE(application);
  ASSERT_TRUE((*application)->run([](platform::App&, platform::RunEvent&) {}));
  ASSERT_TRUE(registered.has_value());
  EXPECT_FALSE(*registered);
}

}  // namespace
}  // namespace tolvera
