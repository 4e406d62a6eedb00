// The settings window of the built program as a signed-in user meets it: shown at start when
// asked, under its title; a new push-to-talk key recorded by real key presses reaches the
// settings file, and the running translation follows it (the microphone reaches the peer only
// while the new key is held); Escape hides the window; the tray's settings entry (the test is
// the desktop's panel on the private session bus) then leaves it hidden for the island.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "shell/host_rig.hpp"
#include "shell/tray_panel.hpp"

namespace tolvera {
namespace {

using namespace host;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTitle = "Ajustes — Tolvera";

// The user's settings before the first start: set up, the interface in Portuguese, only the
// user's own speech translated, and push-to-talk on Ctrl+Alt.
void write_ptt_settings(HostRig& rig) {
  Settings settings;
  settings.onboardingDone = true;
  settings.captionMode = "below";
  settings.translateIn = false;
  settings.uiLocale = "pt-BR";
  settings.activation = "ptt";
  settings.pttKeys = {"Ctrl", "Alt"};
  auto value = settings_to_value(settings);
  ASSERT_TRUE(value) << value.error();
  auto store = platform::file_store_folder(rig.config())->open(kSettingsStoreFile);
  ASSERT_TRUE(store) << store.error();
  (*store)->set("settings", *value);
  ASSERT_TRUE((*store)->save());
}

json stored_settings(HostRig& rig) {
  const json file =
      json::parse(read_file(rig.config() / std::string(kSettingsStoreFile)), nullptr, false);
  return file.is_object() ? file.value("settings", json::object()) : json::object();
}

bool is_visible(HostRig& rig, platform::WindowId id) {
  auto windows = rig.visible_windows();
  return std::any_of(windows.begin(), windows.end(),
                     [&](const platform::TopLevelWindow& w) { return w.id.value == id.value; });
}

// The program's visible windows, by title.
std::string titles(HostRig& rig) {
  std::string out;
  for (const platform::TopLevelWindow& w : rig.visible_windows())
    out += fmt::format("\"{}\" ({}x{}) ", rig.window_title(w), w.rect.width(), w.rect.height());
  return out;
}

// The microphone frames the peer gets within `quiet` of each other, until a gap of `quiet`.
size_t frames_until_quiet(test::PeerConnection& conn, std::chrono::milliseconds quiet) {
  size_t frames = 0;
  const auto end = Clock::now() + kLimit;
  for (auto last = Clock::now(); Clock::now() - last < quiet && Clock::now() < end;) {
    auto m = conn.next(50ms);
    if (m && m->kind == test::PeerMessage::Kind::Binary) {
      ++frames;
      last = Clock::now();
    }
  }
  return frames;
}

// Binary frames arriving within `limit`.
size_t frames_within(test::PeerConnection& conn, size_t want, std::chrono::milliseconds limit) {
  size_t frames = 0;
  for (const auto end = Clock::now() + limit; frames < want && Clock::now() < end;)
    if (auto m = conn.next(50ms); m && m->kind == test::PeerMessage::Kind::Binary) ++frames;
  return frames;
}

TEST(SettingsWindowHost, ShowsAtStartANewPushToTalkKeyReachesTheFileAndTheRunAndTrayOpensThePanel) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  TrayPanel panel(rig.bus_address());
  ASSERT_TRUE(panel.ok());
  std::string why;
  const std::string backend = rig.start_backend(why);
  ASSERT_TRUE(why.empty()) << why;
  write_ptt_settings(rig);
  // Signed in once; the session stays in the keyring for the next start.
  rig.start_app(backend);
  ASSERT_GT(rig.app_pid(), 0);
  ASSERT_EQ(rig.sign_in(kEmail), "");
  (void)rig.stop_app();

  // Asked to show the settings window at start, as a support instruction would. (Signed out,
  // the sign-in page's phase hides it again at once.)
  rig.set_app_env("VQ_OPEN_SETTINGS", "1");
  const auto launched = Clock::now();
  rig.start_app(backend);
  ASSERT_GT(rig.app_pid(), 0);
  std::optional<platform::TopLevelWindow> window;
  ASSERT_TRUE(wait_for([&] {
    for (const platform::TopLevelWindow& w : rig.visible_windows())
      if (rig.window_title(w) == kTitle) window = w;
    return window.has_value();
  })) << "no window titled "
      << kTitle << "; shown: " << titles(rig) << "\n"
      << rig.what_happened();
  // The page draws its sections a moment after the window maps.
  std::optional<platform::Pixels> settled;
  ASSERT_TRUE(wait_for([&] {
    auto before = rig.capture(*window);
    std::this_thread::sleep_for(300ms);
    settled = rig.capture(*window);
    return before && settled && coloured_pixels(*settled, any_colour) > 5000 &&
           changed_pixels(*before, *settled) == 0;
  })) << "the settings page never settled";
  RecordProperty("settings_first_shown_drawn_s",
                 std::to_string(std::chrono::duration<double>(Clock::now() - launched).count()));
  keep_picture(settled, "settings");
  // The page's own title, set once its texts load, is the same.
  EXPECT_EQ(rig.window_title(*window), kTitle);

  std::optional<platform::TopLevelWindow> island;
  ASSERT_TRUE(wait_for([&] { return (island = rig.shown(Shown::Island)).has_value(); }))
      << rig.what_happened();
  ASSERT_TRUE(is_visible(rig, window->id));

  // A push-to-talk run on Ctrl+Alt: F8 held sends nothing.
  std::optional<platform::Pixels> idle;
  ASSERT_TRUE(wait_for([&] { return (idle = rig.capture(*island)) && idle_island(*idle); }));
  ASSERT_TRUE(rig.press_power(*island, idle_grey)) << "no power control on the island";
  auto first = rig.server().wait_connection(0, kLimit);
  if (!first) keep_picture(rig.capture(*island), "island_after_power");
  ASSERT_TRUE(first) << "no run reached the peer; backend requests:\n"
                     << rig.received_text() << rig.what_happened();
  ASSERT_TRUE(first->wait_hello(kLimit));
  ASSERT_TRUE(rig.input({"keydown", "F8"}));
  EXPECT_EQ(frames_within(*first, 1, 1500ms), 0u) << "the microphone was sent with F8 held";
  ASSERT_TRUE(rig.input({"keyup", "F8"}));

  // The key recorder, reached by the keyboard: the account's two buttons, the activation
  // choice, then the record button; F8 pressed and released is the new combination.
  ASSERT_TRUE(rig.keys(*window, {"Tab", "Tab", "Tab", "Tab", "Return"}));
  ASSERT_TRUE(rig.keys(*window, {"F8"}));
  json stored;
  EXPECT_TRUE(wait_for([&] {
    stored = stored_settings(rig);
    return stored.value("pttKeys", json()) == json::array({"F8"});
  })) << "the settings file holds "
      << stored.dump();
  keep_picture(rig.capture(*window), "settings-recorded");

  // The island restarts the run on the change: the new run holds the microphone back until F8
  // is held, sends it while held, and stops after the release tail.
  auto second = rig.server().wait_connection(1, kLimit);
  ASSERT_TRUE(second) << "the running translation did not follow the change\n"
                      << rig.what_happened();
  ASSERT_TRUE(second->wait_hello(kLimit));
  EXPECT_EQ(frames_within(*second, 1, 1500ms), 0u) << "the microphone was sent with no key held";
  ASSERT_TRUE(rig.input({"keydown", "F8"}));
  EXPECT_EQ(frames_within(*second, 10, kLimit), 10u) << "holding F8 did not open the microphone";
  ASSERT_TRUE(rig.input({"keyup", "F8"}));
  (void)frames_until_quiet(*second, 1500ms);
  EXPECT_EQ(frames_within(*second, 1, 1500ms), 0u) << "the microphone stayed open after F8";

  // Escape that no control takes hides the window.
  ASSERT_TRUE(rig.keys(*window, {"Escape"}));
  EXPECT_TRUE(wait_for([&] { return !is_visible(rig, window->id); }))
      << "Escape did not hide the settings window";

  // Signed in, the tray's settings entry leaves the window hidden: the island is brought
  // forward to open its own settings panel.
  const int entry = panel.entry({"Ajustes…", "Settings…"});
  ASSERT_GE(entry, 0);
  ASSERT_TRUE(panel.click(entry));
  EXPECT_TRUE(wait_for([&] { return rig.shown(Shown::Island).has_value(); }));
  // The item runs the entry's action on the program's main loop before it answers the next
  // call, so a show it made has been asked of the X server by then.
  ASSERT_EQ(panel.entry({"Ajustes…", "Settings…"}), entry);
  (void)rig.visible_windows();
  EXPECT_FALSE(is_visible(rig, window->id)) << "the tray showed the settings window";
  (void)rig.stop_app();
}

}  // namespace
}  // namespace tolvera
