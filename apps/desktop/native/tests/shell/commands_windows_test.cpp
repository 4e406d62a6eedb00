// The phase, window, island-bar, meeting, tray and dock commands on a scripted desktop.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "settings/store.hpp"
#include "shell/commands.hpp"
#include "shell/dock.hpp"
#include "shell/island_engine.hpp"
#include "shell/meeting.hpp"
#include "shell/phase.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::PhysicalPosition;
using platform::PhysicalSize;
using test::FakeWindow;

FakeWindow frame(int32_t x, int32_t y, uint32_t w, uint32_t h, bool visible = true) {
  FakeWindow win;
  win.position = {x, y};
  win.size = {w, h};
  win.visible = visible;
  return win;
}

struct StubEngine final : ShellEngine {
  bool running() override { return is_running; }
  bool room_run() override { return false; }
  bool first_test() override { return first; }
  void stop_now() override {
    is_running = false;
    if (on_stop) on_stop();
  }
  std::function<void()> on_stop;
  std::expected<void, std::string> start() override { return {}; }
  bool is_running = false;
  bool first = false;
};

struct CommandDesk {
  explicit CommandDesk(platform::Monitor screen = test::monitor(0, 0, 1920, 1080, 0, 0, 1920,
                                                                1040)) {
    app.add_monitor(screen);
    set_shell_engine(app, engine);
  }
  CommandReply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    const CommandSpec* spec = find_command(name);
    EXPECT_TRUE(spec) << name;
    if (auto checked = check_command_args(*spec, args); !checked)
      return std::unexpected(checked.error());
    static const CommandBodies bodies = builtin_command_bodies();
    return bodies.at(name)(app, CommandArgs(std::make_shared<const nlohmann::json>(args)));
  }
  test::TempDir dir;
  test::FakeDesktop app{dir.path()};
  std::shared_ptr<StubEngine> engine = std::make_shared<StubEngine>();
};

TEST(SetAppPhase, OnboardingStopsTheRunHidesTheIslandAndShowsTheSignInCentred) {
  CommandDesk d;
  d.app.add_window("main", frame(0, 0, 190, 101));
  d.app.add_window("settings", frame(0, 0, 800, 600));
  d.app.add_window("login", frame(0, 0, 420, 560, false));
  d.engine->is_running = true;
  // The island is gone before the run's stop, which can take seconds.
  bool island_at_stop = true;
  d.engine->on_stop = [&] { island_at_stop = d.app.window("main").visible; };
  EXPECT_EQ(d.call("set_app_phase", {{"phase", "onboarding"}}), CommandReply("null"));
  EXPECT_FALSE(d.engine->is_running);
  EXPECT_FALSE(island_at_stop);
  EXPECT_FALSE(d.app.window("main").visible);
  EXPECT_FALSE(d.app.window("settings").visible);
  FakeWindow login = d.app.window("login");
  EXPECT_TRUE(login.visible);
  EXPECT_EQ(login.size, (PhysicalSize{600, 720}));
  EXPECT_EQ(login.position, (PhysicalPosition{660, 160}));
}

TEST(SetAppPhase, ReadyShowsTheIslandUnlessStartedMinimizedAndStopsOnlyAFirstTestRun) {
  for (bool minimized : {false, true}) {
    CommandDesk d;
    d.app.add_window("main", frame(0, 0, 190, 101, false));
    d.app.add_window("login", frame(0, 0, 420, 560));
    Settings s = settings_load(d.app);
    s.startMinimized = minimized;
    ASSERT_TRUE(settings_save(d.app, s));
    d.engine->is_running = true;
    d.call("set_app_phase", {{"phase", "ready"}});
    EXPECT_TRUE(d.engine->is_running) << "a run started by hand keeps running";
    EXPECT_FALSE(d.app.window("login").visible);
    EXPECT_EQ(d.app.window("main").visible, !minimized);
  }
  CommandDesk d;
  d.engine->is_running = d.engine->first = true;
  d.call("set_app_phase", {{"phase", "ready"}});
  EXPECT_FALSE(d.engine->is_running);
}

TEST(SetAppPhase, AnUnknownPhaseIsStoredAndSignsOut) {
  CommandDesk d;
  d.app.add_window("main", frame(0, 0, 190, 101));
  d.call("set_app_phase", {{"phase", "ready"}});
  d.app.clear_calls();
  d.call("set_app_phase", {{"phase", "Ready"}});
  EXPECT_TRUE(d.app.calls().empty());
  {
    Phase& phase = d.app.state<Phase>();
    MutexLock lock(phase.mutex);
    EXPECT_EQ(phase.value, "Ready");
  }
  EXPECT_FALSE(signed_in_flag.load());
  d.app.edit("main", [](FakeWindow& w) { w.visible = false; });
  d.call("show_island");
  EXPECT_FALSE(d.app.window("main").visible) << "signed out: the island is not shown";
}

TEST(OpenSettings, SignedInOpensTheIslandsPanelWithoutATargetElseShowsTheWindow) {
  struct Case {
    const char* phase;
    bool island;
    bool panel;
  };
  for (const Case& c :
       {Case{"ready", true, true}, Case{"ready", false, false}, Case{"onboarding", true, false}}) {
    CommandDesk d;
    if (c.island) d.app.add_window("main", frame(0, 0, 190, 101));
    d.app.add_window("settings", frame(0, 0, 800, 600, false));
    d.call("set_app_phase", {{"phase", c.phase}});
    if (c.island) d.app.edit("main", [](FakeWindow& w) { w.visible = false; });
    d.app.clear_events();
    const std::string where = std::string(c.phase) + (c.island ? " with island" : "");
    EXPECT_EQ(d.call("open_settings"), CommandReply("null")) << where;
    const auto sent = d.app.events();
    ASSERT_EQ(sent.size(), 1u) << where;
    EXPECT_EQ(sent[0].label, std::nullopt) << where;
    if (c.panel) {
      // The island decides where the panel lands; native code names no section.
      EXPECT_EQ(sent[0].name, "vq://settings-panel");
      EXPECT_EQ(sent[0].payload_json, "null");
      EXPECT_TRUE(d.app.window("main").visible);
      EXPECT_FALSE(d.app.window("settings").visible);
    } else {
      EXPECT_EQ(sent[0].name, "vq://settings-shown") << where;
      EXPECT_TRUE(d.app.window("settings").visible) << where;
      if (c.island) {
        EXPECT_FALSE(d.app.window("main").visible) << where;
      }
    }
  }
}

TEST(SetBarSize, ClampsAndKeepsTheFreeIslandsTopCentre) {
  CommandDesk d;
  d.app.add_window("main", frame(500, 100, 190, 101));
  Settings s = settings_load(d.app);
  s.barAnchor = "free";
  ASSERT_TRUE(settings_save(d.app, s));
  d.call("set_bar_size", {{"width", 100}, {"height", 1000}});
  EXPECT_EQ(d.app.window("main").size, (PhysicalSize{190, 900}));
  d.call("set_bar_size", {{"width", 400}, {"height", 120}});
  EXPECT_EQ(d.app.window("main").size, (PhysicalSize{400, 120}));
  EXPECT_EQ(d.app.window("main").position, (PhysicalPosition{395, 100})) << "centre 595 kept";
}

TEST(SetBarSize, TheIslandStaysWithinItsMonitorsWorkArea) {
  // 1280 x 800 with a 24-px panel at the bottom: the open settings panel asks for 890 px.
  for (std::string anchor : {"free", "top-center"}) {
    CommandDesk d(test::monitor(0, 0, 1280, 800, 0, 0, 1280, 776));
    d.app.add_window("main", frame(278, 8, 724, 120));
    Settings s = settings_load(d.app);
    s.barAnchor = anchor;
    ASSERT_TRUE(settings_save(d.app, s));
    d.call("set_bar_size", {{"width", 724}, {"height", 890}});
    const FakeWindow& main = d.app.window("main");
    EXPECT_EQ(main.size, (PhysicalSize{724, 776})) << anchor;
    // Only the window's transparent margin may hang past the area's edge.
    EXPECT_LE(main.position.y + 776 - 32, 776) << anchor;
  }
}

TEST(SetBarSize, AnAnchoredIslandIsPlacedAgainForItsNewWidth) {
  CommandDesk d;
  d.app.add_window("main", frame(865, 8, 190, 101));
  d.call("set_bar_size", {{"width", 400}, {"height", 120}});
  EXPECT_EQ(d.app.window("main").position, (PhysicalPosition{760, 8}));
}

TEST(ResetBarPosition, BackToTheTopCentreAnnouncedAndShown) {
  CommandDesk d;
  d.app.add_window("main", frame(10, 500, 190, 101, false));
  save_bar_point(d.app, 10, 500, 105, 500);
  d.call("set_app_phase", {{"phase", "ready"}});
  d.app.clear_events();
  EXPECT_EQ(d.call("reset_bar_position"), CommandReply("null"));
  Settings saved = settings_load(d.app);
  EXPECT_EQ(saved.barAnchor, "top-center");
  EXPECT_FALSE(saved.barPoint || saved.barPosition);
  EXPECT_EQ(d.app.events_named("vq://settings").size(), 1u);
  EXPECT_EQ(d.app.window("main").position, (PhysicalPosition{865, 8}));
  EXPECT_TRUE(d.app.window("main").visible);
}

TEST(SetHitRects, KeepsOnlyRectanglesWithAreaAndReadsTheArrayForm) {
  CommandDesk d;
  d.call("set_bar_hit_rects", {{"rects", nlohmann::json::parse(R"([{"x":0,"y":0,"w":0,"h":5}])")}});
  EXPECT_EQ(*d.app.state<BarMove>().hits.bar.lock(), std::optional(std::vector<HitRect>{}));
  d.call("set_captions_hit_rects",
         {{"rects", nlohmann::json::parse(R"([[1,2,3.5,4],{"x":1,"y":1,"w":-1,"h":1}])")}});
  EXPECT_EQ(*d.app.state<BarMove>().hits.captions.lock(),
            std::optional(std::vector<HitRect>{{1, 2, 3.5, 4}}));
  for (std::string bad : {R"([[1,2,3]])", R"([{"x":1,"y":1,"w":1}])", R"([5])", R"({"x":1})"}) {
    auto reply = d.call("set_bar_hit_rects", {{"rects", nlohmann::json::parse(bad)}});
    ASSERT_FALSE(reply) << bad;
    EXPECT_NE(reply.error().find("rects"), std::string::npos) << reply.error();
  }
}

TEST(OpenWindow, PlacesAHiddenRoomsWindowUnderTheIsland) {
  struct Case {
    int32_t island_x;
    uint32_t monitor_height;
    PhysicalPosition at;
    PhysicalSize size;
  };
  const Case cases[] = {
      {1000, 1080, {865, 129}, {460, 640}},
      {1800, 1080, {1460, 129}, {460, 640}},
      {1000, 300, {865, 0}, {460, 320}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::FakeDesktop app(dir.path());
    app.add_monitor(test::monitor(0, 0, 1920, c.monitor_height, 0, 0, 1920, c.monitor_height));
    app.add_window("main", frame(c.island_x, 20, 190, 101));
    app.add_window("sala", frame(0, 0, 10, 10, false));
    static const CommandBodies bodies = builtin_command_bodies();
    auto args = std::make_shared<const nlohmann::json>(nlohmann::json{{"kind", "sala"}});
    ASSERT_EQ(bodies.at("open_window")(app, CommandArgs(args)), CommandReply("null"));
    EXPECT_EQ(app.window("sala").position, c.at) << c.island_x;
    EXPECT_EQ(app.window("sala").size, c.size);
    EXPECT_TRUE(app.window("sala").visible);
  }
}

TEST(OpenWindow, SavedBoundsVisibleWindowsUnknownKindsAndTheParamsEvent) {
  CommandDesk d;
  d.app.add_window("agenda", frame(0, 0, 10, 10, false));
  d.app.add_window("main", frame(1000, 20, 190, 101));
  save_window_bounds(d.app.services().store(),
                     WindowState{"agenda", ScreenPoint{300, 300}, std::pair{2000u, 1200u}, false});
  d.call("open_window", {{"kind", "agenda"}, {"params", nullptr}});
  EXPECT_EQ(d.app.window("agenda").position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(d.app.window("agenda").size, (PhysicalSize{1920, 1080}));
  EXPECT_TRUE(d.app.events().empty());

  d.app.edit("agenda", [](FakeWindow& w) { w.position = {50, 60}; });
  d.call("open_window", {{"kind", "agenda"}, {"params", {{"room", "abcd"}}}});
  EXPECT_EQ(d.app.window("agenda").position, (PhysicalPosition{50, 60})) << "visible: not moved";
  auto sent = d.app.events_named("vq://panel-open");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, std::optional<std::string>("agenda"));
  EXPECT_EQ(sent[0].payload_json, R"({"room":"abcd"})");

  for (std::string kind : {"settings", "Agenda", ""})
    EXPECT_EQ(d.call("open_window", {{"kind", kind}, {"params", {{"x", 1}}}}).error(),
              "unknown_window");
  EXPECT_EQ(d.call("open_window", {{"kind", "sala"}}).error(), "window_missing");
  EXPECT_EQ(d.app.events_named("vq://panel-open").size(), 1u);
}

TEST(TrayCommands, AnswerAtOnceWithoutATray) {
  CommandDesk d;
  EXPECT_EQ(d.call("set_tray_tone", {{"tone", "ALERT"}}), CommandReply("null"));
  EXPECT_EQ(d.call("set_tray_room", {{"name", nullptr}}), CommandReply("null"));
}

TEST(MeetingCommands, StatusFocusAndBadRooms) {
  CommandDesk d;
  EXPECT_EQ(
      d.call("meeting_status"),
      CommandReply(R"({"room":"","since":0,"people":0,"muted":false,"title":"","open":false})"));
  EXPECT_EQ(d.call("focus_meeting").error(), "no_meeting");
  EXPECT_EQ(
      d.call("open_meeting", {{"room", "ab"}, {"url", "https://rooms.tolvera.app/ab"}}).error(),
      "invalid_meeting");
  EXPECT_EQ(d.call("open_extensions_settings").error(), "só no macOS");
}

TEST(DockCommands, UndockAnswersTheNewStateAndDockStateReadsIt) {
  CommandDesk d;
  d.app.add_window("main", frame(0, 0, 380, 120));
  d.app.add_window("meeting", frame(100, 100, 600, 700));
  d.call("redock_bar");
  EXPECT_EQ(d.call("dock_state"),
            CommandReply(R"({"target":"meeting","candidate":"meeting","released":false})"));
  EXPECT_EQ(d.call("undock_bar"),
            CommandReply(R"({"target":null,"candidate":"meeting","released":true})"));
  EXPECT_EQ(d.call("dock_state"),
            CommandReply(R"({"target":null,"candidate":"meeting","released":true})"));
}

}  // namespace
}  // namespace tolvera
