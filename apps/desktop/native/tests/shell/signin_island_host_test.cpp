// The built program as a new user meets it, on a private X server, session bus with a
// keyring and sound server, against the hosted-backend test server (a Node process) and the
// translation-server peer: sign in with the e-mail code typed into the sign-in window, the
// session kept in the keyring only, the island shown; power on from the island, speech to
// the peer, its captions in the captions window or drawn in the island's pill, which keeps its
// clicks; a restart that stays signed in; a first run
// on a Portuguese desktop from the setup to quitting from the tray; a signed-in launch that
// starts a run by itself.
#include <gtest/gtest.h>
#include <signal.h>

#include "shell/host_rig.hpp"
#include "shell/tray_panel.hpp"

namespace tolvera {
namespace {

using namespace host;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(SignInAndIslandHost, NewUserSignsInTranslatesFromTheIslandAndStaysSignedIn) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");

  // Signed out: the sign-in window; the code typed in; the island.
  EXPECT_EQ(rig.sign_in(kEmail), "");
  ASSERT_TRUE(rig.shown(Shown::Island)) << rig.what_happened();
  std::optional<std::string> stored;
  ASSERT_TRUE(wait_for([&] { return (stored = rig.vault_value(kSessionKey)).has_value(); }));
  const json session = json::parse(*stored, nullptr, false);
  ASSERT_TRUE(session.is_object()) << "the stored session is not the client's record";
  const std::string access = session.value("access_token", "");
  const std::string refresh = session.value("refresh_token", "");
  ASSERT_FALSE(access.empty());
  ASSERT_FALSE(refresh.empty());

  const std::optional<platform::TopLevelWindow> island = rig.shown(Shown::Island);
  ASSERT_TRUE(island);
  // The page paints a moment after the window maps.
  std::optional<platform::Pixels> idle;
  EXPECT_TRUE(wait_for([&] {
    idle = rig.capture(*island);
    return idle && idle_island(*idle);
  })) << "the island is blank or its power control not idle";
  keep_picture(idle, "island-idle");

  // Power on from the island: the ticket is asked for with the user's token, the run speaks
  // to the peer it names and streams the microphone to it.
  ASSERT_TRUE(rig.press_power(*island, idle_grey)) << "no power control on the island";
  auto conn = rig.server().wait_connection(0, kLimit);
  ASSERT_TRUE(conn) << rig.what_happened();
  EXPECT_EQ(rig.ticket_authorizations(), std::vector<std::string>{"Bearer " + access});
  ASSERT_TRUE(conn->wait_hello(kLimit));
  size_t frames = 0;
  for (int i = 0; i < 200 && frames < 10; ++i)
    if (auto m = conn->next(200ms); m && m->kind == test::PeerMessage::Kind::Binary) ++frames;
  EXPECT_EQ(frames, 10u);
  std::optional<platform::Pixels> live;
  EXPECT_TRUE(wait_for([&] {
    auto now = rig.shown(Shown::Island);
    live = now ? rig.capture(*now) : std::nullopt;
    return live && lit_island(*live);
  })) << "the power control never showed the running colour";
  keep_picture(live, "island-live");

  // The peer's caption reaches the captions window below the island.
  std::optional<platform::TopLevelWindow> captions;
  ASSERT_TRUE(wait_for([&] { return (captions = rig.shown(Shown::Captions)).has_value(); }));
  const std::optional<platform::Pixels> before = rig.capture(*captions);
  ASSERT_TRUE(before);
  conn->send_text(
      R"({"type":"sentence","seq":1,"src":"bom dia a todos","dst":"good morning all"})");
  EXPECT_TRUE(wait_for([&] {
    auto after = rig.capture(*captions);
    return after && changed_pixels(*before, *after) > 200;
  })) << "the caption never showed";
  keep_picture(rig.capture(*captions), "captions");

  // Power off: the session says goodbye and the island is idle again.
  ASSERT_TRUE(rig.press_power(*island, accent)) << "no lit power control on the island";
  bool bye = false;
  for (int i = 0; i < 300 && !bye; ++i)
    if (auto m = conn->next_text(200ms))
      bye = json::parse(*m, nullptr, false).value("type", "") == "bye";
  EXPECT_TRUE(bye) << "the run did not stop";
  conn->send_text(R"({"type":"bye"})");
  // On a loaded machine the stop's answer can reach the island after the pushed "idle".
  std::optional<platform::Pixels> off;
  const bool idle_again = wait_for([&] {
    auto now = rig.shown(Shown::Island);
    off = now ? rig.capture(*now) : std::nullopt;
    return off && idle_island(*off);
  });
  EXPECT_TRUE(idle_again) << "the island did not return to idle\n" << rig.threads();
  keep_picture(off, "island-off");
  (void)rig.stop_app();

  // A restart finds the session in the keyring: straight to the island, and the next run's
  // ticket carries the user's token again.
  const size_t signed_requests = rig.signed_requests();
  const auto launched = Clock::now();
  rig.start_app(backend);
  std::optional<platform::TopLevelWindow> again;
  ASSERT_TRUE(wait_for([&] { return (again = rig.shown(Shown::Island)).has_value(); }))
      << rig.what_happened();
  // Measured for the record, not judged: the machine's load decides it here.
  RecordProperty("cold_start_to_island_s",
                 std::to_string(std::chrono::duration<double>(Clock::now() - launched).count()));
  // The restored session shows in the pages' first requests with the user's token.
  EXPECT_TRUE(wait_for([&] { return rig.signed_requests() > signed_requests; }))
      << "the restarted program made no request as the user\n"
      << rig.what_happened();
  EXPECT_FALSE(rig.shown(Shown::Login));
  std::optional<platform::Pixels> restarted;
  EXPECT_TRUE(
      wait_for([&] { return (restarted = rig.capture(*again)) && idle_island(*restarted); }));
  ASSERT_TRUE(rig.press_power(*again, idle_grey)) << "no power control on the island";
  auto second = rig.server().wait_connection(1, kLimit);
  EXPECT_TRUE(second) << rig.what_happened();
  EXPECT_FALSE(rig.shown(Shown::Login));
  const auto tickets = rig.ticket_authorizations();
  ASSERT_EQ(tickets.size(), 2u);
  const json restored = json::parse(rig.vault_value(kSessionKey).value_or(""), nullptr, false);
  ASSERT_TRUE(restored.is_object());
  EXPECT_EQ(tickets[1], "Bearer " + restored.value("access_token", "?"));
  (void)rig.stop_app();
  // Nothing on disk holds the session or the code: not the log, settings or page storage.
  for (std::string_view secret : {std::string_view(access), std::string_view(refresh)})
    EXPECT_EQ(files_containing(rig.home(), secret), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(rig.config() / std::string(kVaultFallbackFile)));
}

// How many pixels of `p` pass `test` in the rows from `top` down.
size_t coloured_below(const platform::Pixels& p, uint32_t top, PixelTest test) {
  size_t n = 0;
  for (uint32_t y = top; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const size_t i = (static_cast<size_t>(y) * p.width + x) * 4;
      if (test(p.bgrx[i], p.bgrx[i + 1], p.bgrx[i + 2])) ++n;
    }
  return n;
}
std::string window_sizes(HostRig& rig) {
  std::string out;
  for (const platform::TopLevelWindow& w : rig.visible_windows())
    out += std::to_string(w.rect.width()) + "x" + std::to_string(w.rect.height()) + " ";
  return out;
}
// A dialog's panel (the kit's surface), drawn over the dimmed page.
bool dialog_panel(uint8_t b, uint8_t g, uint8_t r) {
  return b == 0x1e && g == 0x1c && r == 0x1c;
}

std::string rect_text(const std::optional<platform::ScreenRect>& r) {
  if (!r) return "nowhere";
  return std::to_string(r->width()) + "x" + std::to_string(r->height()) + " at (" +
         std::to_string(r->left) + ", " + std::to_string(r->top) + ")";
}
// Captions kept in the island: the program draws the peer's caption in the pill, over its page,
// and a press on the drawn caption still reaches the page (it opens the island).
TEST(SignInAndIslandHost, ThePeersCaptionShowsInThePillAndAPressOnItReachesTheIsland) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  rig.set_caption_mode("island");
  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");
  EXPECT_EQ(rig.sign_in(kEmail), "");
  std::optional<platform::TopLevelWindow> island = rig.shown(Shown::Island);
  ASSERT_TRUE(island) << rig.what_happened();
  ASSERT_TRUE(rig.press_power(*island, idle_grey)) << "no power control on the island";
  auto conn = rig.server().wait_connection(0, kLimit);
  ASSERT_TRUE(conn) << rig.what_happened();
  ASSERT_TRUE(conn->wait_hello(kLimit));
  std::optional<platform::Pixels> seen;
  EXPECT_TRUE(wait_for([&] {
    island = rig.shown(Shown::Island);
    seen = island ? rig.capture(*island) : std::nullopt;
    return seen && lit_island(*seen);
  })) << "the power control never showed the running colour";
  ASSERT_TRUE(seen);
  EXPECT_FALSE(solid_block(*seen, light_ink, 60, 8)) << "a light bar before any caption";
  keep_picture(seen, "pill-before-caption");

  // The translation a line of block characters: a solid light bar no other text makes.
  std::string bar;
  for (int i = 0; i < 24; ++i) bar += "\u2588";
  conn->send_text(json{{"type", "sentence"}, {"seq", 1}, {"src", "bom dia"}, {"dst", bar}}.dump());
  std::optional<Box> drawn;
  EXPECT_TRUE(wait_for([&] {
    island = rig.shown(Shown::Island);
    seen = island ? rig.capture(*island) : std::nullopt;
    return seen && (drawn = solid_block(*seen, light_ink, 60, 8));
  })) << "the caption never showed in the pill";
  keep_picture(seen, "pill-caption");
  ASSERT_TRUE(drawn && island);
  const std::optional<platform::ScreenRect> closed = rig.geometry(*island);
  ASSERT_TRUE(closed);

  // Pressed where the caption is drawn: the page takes it and the island opens, taller.
  ASSERT_TRUE(rig.click_at(*island, drawn->x(), drawn->y()));
  std::optional<platform::ScreenRect> opened;
  EXPECT_TRUE(wait_for([&] {
    opened = rig.geometry(*island);
    return opened && opened->height() > closed->height() + 20;
  })) << "the island did not open: "
      << rect_text(closed) << " then " << rect_text(opened);
  // Opened, the page shows the caption in its strip, below where the pill had it.
  std::optional<Box> in_strip;
  EXPECT_TRUE(wait_for([&] {
    seen = rig.capture(*island);
    return seen && (in_strip = solid_block(*seen, light_ink, 60, 8)) && in_strip->top > drawn->top;
  })) << "the opened island does not show the caption";
  keep_picture(seen, "pill-pressed-open");
  (void)rig.stop_app();
}

// Idle, judged in the strip's row alone: a new user's tour opens under the strip with a green
// button of its own.
bool idle_strip(const platform::Pixels& p) {
  const std::optional<Control> grey = power_control(p, idle_grey);
  if (!grey || coloured_pixels(p, any_colour) <= 200) return false;
  for (PixelTest other : {accent, busy})
    if (auto at = power_control(p, other); at && std::abs(at->y - grey->y) <= 4) return false;
  return true;
}
bool inside(const platform::ScreenRect& r, const platform::ScreenRect& area) {
  return r.width() > 0 && r.height() > 0 && r.left >= area.left && r.top >= area.top &&
         r.right <= area.right && r.bottom <= area.bottom;
}

// A new user on a Portuguese desktop, the whole first run: after the code, the setup (never an
// empty window); its skip link and the dialog's confirmation, by keys alone, lead to the
// island; power on reaches the peer and its caption shows on screen below the island; the tray
// speaks Portuguese and its quit item ends the program cleanly.
TEST(FirstRunHost, ANewUserSeesTheSetupAfterSigningInAndSkipsItToTheIsland) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  TrayPanel panel(rig.bus_address());
  ASSERT_TRUE(panel.ok());
  rig.set_onboarded(false);
  rig.set_caption_mode("below");
  rig.set_app_env("LANG", "pt_BR.UTF-8");
  rig.set_app_env("LANGUAGE", std::nullopt);
  rig.set_app_env("LC_ALL", std::nullopt);
  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");
  ASSERT_EQ(rig.enter_code(kEmail), "");

  std::optional<platform::TopLevelWindow> setup;
  ASSERT_TRUE(wait_for([&] { return (setup = rig.shown_sized(600, 720)).has_value(); }))
      << "no setup window; shown: " << window_sizes(rig) << "\n"
      << rig.what_happened();
  EXPECT_FALSE(rig.shown(Shown::Island)) << "the island showed before the setup ended";
  // Drawn across the whole window: the language rows' raised surface up top, the finishing
  // button's green at its foot, where the sign-in form never reaches.
  std::optional<platform::Pixels> first;
  EXPECT_TRUE(wait_for([&] {
    first = rig.capture(*setup);
    return first && coloured_below(*first, 600, accent) > 2000 &&
           coloured_pixels(*first, address_field) > 20000;
  })) << "the setup window has no controls";
  keep_picture(first, "setup");

  // The skip link is the first stop; the dialog asks, its confirmation is one stop back.
  ASSERT_TRUE(rig.keys(*setup, {"Tab", "Return"}));
  std::optional<platform::Pixels> asked;
  EXPECT_TRUE(wait_for([&] {
    asked = rig.capture(*setup);
    return asked && coloured_pixels(*asked, dialog_panel) > 20000;
  })) << "the skip dialog never showed";
  keep_picture(asked, "setup-skip");
  ASSERT_TRUE(rig.keys(*setup, {"shift+Tab", "Return"}));
  EXPECT_TRUE(wait_for([&] { return !rig.shown(Shown::Login) && rig.shown(Shown::Island); }))
      << "the island did not replace the setup\n"
      << rig.what_happened();
  const std::optional<platform::TopLevelWindow> island = rig.shown(Shown::Island);
  ASSERT_TRUE(island);
  std::optional<platform::Pixels> idle;
  EXPECT_TRUE(wait_for([&] {
    idle = rig.capture(*island);
    return idle && idle_strip(*idle);
  })) << "the island is blank or its power control not idle";
  keep_picture(idle, "setup-island");

  // Power on: the run reaches the peer; the lit control is looked for in the strip's row.
  const std::optional<Control> power = rig.steady_power(*island, idle_grey);
  ASSERT_TRUE(power) << "no power control on the island";
  ASSERT_TRUE(rig.click_at(*island, power->x, power->y));
  auto conn = rig.server().wait_connection(0, kLimit);
  ASSERT_TRUE(conn) << rig.what_happened();
  ASSERT_TRUE(conn->wait_hello(kLimit)) << rig.what_happened();
  std::optional<platform::Pixels> live;
  EXPECT_TRUE(wait_for([&] {
    auto now = rig.shown(Shown::Island);
    live = now ? rig.capture(*now) : std::nullopt;
    const std::optional<Control> lit = live ? power_control(*live, accent) : std::nullopt;
    return lit && std::abs(lit->y - power->y) <= 4 && !power_control(*live, busy);
  })) << "the power control never showed the running colour";
  keep_picture(live, "first-run-live");

  // The captions window lies whole on the monitor's work area, below the island.
  std::optional<platform::TopLevelWindow> captions;
  ASSERT_TRUE(wait_for([&] { return (captions = rig.shown(Shown::Captions)).has_value(); }))
      << "no captions window; shown: " << window_sizes(rig);
  const std::optional<platform::ScreenMonitor> monitor = rig.monitor_of(*captions);
  ASSERT_TRUE(monitor);
  std::optional<platform::ScreenRect> place, bar;
  EXPECT_TRUE(wait_for([&] {
    place = rig.geometry(*captions);
    bar = rig.geometry(*island);
    return place && bar && inside(*place, monitor->rect) && place->top >= bar->bottom;
  })) << "captions "
      << rect_text(place) << ", island " << rect_text(bar) << ", work area "
      << rect_text(monitor->rect);
  // Compared once the window has drawn and holds still, so the change is the caption's.
  std::optional<platform::Pixels> before;
  (void)wait_for([&] {
    auto prev = std::move(before);
    std::this_thread::sleep_for(500ms);
    before = rig.capture(*captions);
    return prev && before && changed_pixels(*prev, *before) == 0;
  });
  ASSERT_TRUE(before);
  keep_picture(before, "first-run-captions-empty");
  conn->send_text(
      R"({"type":"sentence","seq":1,"src":"good morning everyone","dst":"bom dia a todos"})");
  std::optional<platform::Pixels> shown;
  EXPECT_TRUE(wait_for([&] {
    shown = rig.capture(*captions);
    return shown && changed_pixels(*before, *shown) > 200;
  })) << "the caption never showed";
  keep_picture(shown, "first-run-captions");
  keep_picture(rig.capture(*monitor), "first-run-screen");

  // The tray's menu in the desktop's language, following the run.
  std::vector<TrayPanel::Entry> menu;
  auto labelled = [&](std::string_view label) {
    return std::any_of(menu.begin(), menu.end(), [&](auto& e) { return e.label == label; });
  };
  const bool portuguese = wait_for([&] {
    menu = panel.entries();
    return labelled("Parar tradução") && labelled("Mostrar ilha") && labelled("Sair do Tolvera");
  });
  std::string listed;
  for (const TrayPanel::Entry& e : menu) listed += "\"" + e.label + "\" ";
  EXPECT_TRUE(portuguese) << "the tray lists: " << listed;
  EXPECT_FALSE(labelled("Quit Tolvera") || labelled("Stop translation")) << listed;

  // Quit from the tray: the program ends by itself, cleanly.
  int quit = -1;
  ASSERT_TRUE(wait_for([&] { return (quit = panel.entry({"Sair do Tolvera"})) >= 0; }))
      << "the tray lists: " << listed;
  ASSERT_TRUE(panel.click(quit));
  const std::optional<test::ChildResult> ended = rig.wait_app_exit();
  ASSERT_TRUE(ended) << "the program ran on after quitting\n" << rig.threads();
  EXPECT_TRUE(ended->exited && ended->exit_code == 0)
      << "exit code " << ended->exit_code << ", signal " << ended->signal << "\n"
      << rig.what_happened();
}

// "Start with the computer" on, for a signed-in user against the server of the environment: a
// launch of the user's own puts the login entry and the launcher's icon in place and starts
// no run; the launch at sign-in streams the microphone to the peer with no press, and the
// settings' server token stays out of the log. (Signed out, the sign-in page's phase stops
// any run, so the run would race the page.)
TEST(AutoStartHost, ASignedInLaunchStreamsToThePeerAndKeepsTheTokenOutOfTheLog) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");
  ASSERT_EQ(rig.sign_in(kEmail), "");
  ASSERT_TRUE(wait_for([&] { return rig.vault_value(kSessionKey).has_value(); }));
  (void)rig.stop_app();

  const std::string token = "tok-autostart-7f3e91c2";
  rig.write_settings([&](Settings& s) {
    s.autostart = true;
    s.token = token;
  });
  rig.set_app_env("VQ_SERVER_URL", rig.server().url());
  rig.set_app_env("VQ_FORCE_ENV", "1");
  auto setups = [&] {
    const std::string text = read_file(rig.log_file());
    size_t n = 0;
    for (size_t at = text.find("setup: done"); at != std::string::npos;
         at = text.find("setup: done", at + 1))
      ++n;
    return n;
  };
  const size_t setups_before = setups();
  rig.start_app(backend);
  ASSERT_GT(rig.app_pid(), 0);
  const fs::path login_entry = rig.home() / "config/autostart/com.tolvera.desktop.desktop";
  ASSERT_TRUE(wait_for([&] { return fs::exists(login_entry); })) << rig.what_happened();
  // Set up: the launcher's next start shows no sign-in look ahead of the island.
  EXPECT_EQ(read_file(rig.home() / "cache/com.tolvera.desktop/first-window"),
            "tolvera-first-window 1\nnone\n");
  EXPECT_NE(read_file(login_entry).find(" --at-login\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(rig.home() / "data/icons/hicolor/256x256/apps/com.tolvera.desktop.png"));
  ASSERT_TRUE(wait_for([&] { return setups() > setups_before; })) << rig.what_happened();
  std::this_thread::sleep_for(3s);  // well past the automatic start's delay
  EXPECT_EQ(rig.server().connection_count(), 0u) << "a launch of the user's own started a run";
  (void)rig.stop_app();

  const auto launched = Clock::now();
  rig.start_app(backend, {"--at-login"});
  ASSERT_GT(rig.app_pid(), 0);
  auto conn = rig.server().wait_connection(0, kLimit);
  ASSERT_TRUE(conn) << "the launch started no run\n" << rig.what_happened();
  const std::optional<std::string> hello = conn->wait_hello(kLimit);
  ASSERT_TRUE(hello) << rig.what_happened();
  // 5 s is the product's aim; measured for the record, the machine's load decides it here.
  RecordProperty("launch_to_hello_s",
                 std::to_string(std::chrono::duration<double>(Clock::now() - launched).count()));
  EXPECT_EQ(json::parse(*hello, nullptr, false).value("type", ""), "hello");
  size_t frames = 0;
  for (int i = 0; i < 200 && frames < 10; ++i)
    if (auto m = conn->next(200ms);
        m && m->kind == test::PeerMessage::Kind::Binary && m->data.size() == 640)
      ++frames;
  EXPECT_EQ(frames, 10u) << rig.what_happened();
  // The run's lines reach the log file while it runs.
  EXPECT_TRUE(wait_for([&] {
    return read_file(rig.log_file()).find("tolvera_translate_lib::engine") != std::string::npos;
  })) << rig.what_happened();
  EXPECT_TRUE(rig.ticket_authorizations().empty()) << "the run asked the backend for a ticket";
  (void)rig.stop_app();
  EXPECT_EQ(files_containing(rig.log_file().parent_path(), token), std::vector<fs::path>{});
}

}  // namespace
}  // namespace tolvera
