// Docking of the island onto the larger windows, on a scripted desktop.
#include "shell/dock.hpp"

#include <gtest/gtest.h>

#include "settings/store.hpp"
#include "shell/windows.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::PhysicalPosition;
using test::FakeWindow;

FakeWindow frame(int32_t x, int32_t y, uint32_t w, uint32_t h, int32_t title_bar = 0) {
  FakeWindow win;
  win.position = {x, y};
  win.size = {w, h};
  win.title_bar = title_bar;
  return win;
}

struct DockDesk {
  DockDesk() {
    app.add_monitor(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
    app.add_window("main", frame(0, 0, 380, 120));
  }
  std::vector<std::string> dock_events() {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("vq://dock")) out.push_back(e.payload_json);
    return out;
  }
  test::TempDir dir;
  test::FakeDesktop app{dir.path()};
};

TEST(DockPick, LowestPriorityDockableNotReleasedEarlierOnATie) {
  auto w = [](std::string label, bool visible = true, bool minimized = false, uint32_t size = 10) {
    DockWindow d;
    d.label = std::move(label);
    d.visible = visible;
    d.minimized = minimized;
    d.width = d.height = size;
    return d;
  };
  struct Case {
    std::vector<DockWindow> windows;
    std::vector<std::string> released;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{w("settings"), w("meeting")}, {}, "meeting"},
      {{w("settings"), w("meeting")}, {"meeting"}, "settings"},
      {{w("meeting", false), w("sala")}, {}, "sala"},
      {{w("meeting", true, true), w("agenda")}, {}, "agenda"},
      {{w("agenda", true, false, 0)}, {}, std::nullopt},
      {{w("main"), w("captions")}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = dock_pick_target(c.windows, c.released);
    EXPECT_EQ(got ? std::optional(got->label) : std::nullopt, c.want);
  }
}

TEST(DockTick, AboveTheTargetOrInsideItsTitleBar) {
  struct Case {
    int32_t target_y;
    bool maximized;
    PhysicalPosition want;
  };
  const Case cases[] = {
      {100, false, {510, 29}},  // room above: y = 100 - 32 - 37 - 2
      {20, false, {510, -10}},  // no room: inside, 20 - 32 + 2
      {40, false, {510, 10}},   // 40 is under lift + 4 = 41: inside
      {41, false, {510, -30}},  // room enough: above
      {100, true, {510, 70}},   // maximized: inside, 100 - 32 + 2
  };
  for (const Case& c : cases) {
    DockDesk d;
    FakeWindow agenda = frame(100, c.target_y, 1200, 800, 31);
    agenda.flags.maximized = c.maximized;
    d.app.add_window("agenda", agenda);
    dock_tick(d.app);
    EXPECT_EQ(d.app.window("main").position, c.want) << c.target_y;
    EXPECT_TRUE(d.app.state<DockSlot>().bar_docked.load());
  }
}

TEST(DockTick, ADockedIslandOnePixelOffStaysTwoPixelsOffMoves) {
  DockDesk d;
  d.app.add_window("agenda", frame(100, 100, 1200, 800, 31));
  dock_tick(d.app);
  d.app.edit("main", [](FakeWindow& w) { w.position = {511, 30}; });
  d.app.clear_calls();
  dock_tick(d.app);
  EXPECT_TRUE(d.app.calls().empty());
  d.app.edit("main", [](FakeWindow& w) { w.position = {512, 29}; });
  dock_tick(d.app);
  EXPECT_EQ(d.app.calls(), (std::vector<std::string>{"move main 510,29"}));
}

TEST(DockTick, ReleaseMovesTheIslandToTheNextWindowAndTheStateIsSentOnce) {
  DockDesk d;
  d.app.add_window("settings", frame(300, 300, 800, 600, 31));
  d.app.add_window("meeting", frame(100, 100, 1200, 800, 31));
  dock_tick(d.app);
  dock_tick(d.app);
  dock_tick(d.app);
  EXPECT_EQ(
      d.dock_events(),
      (std::vector<std::string>{R"({"target":"meeting","candidate":"meeting","released":false})"}));
  EXPECT_EQ(undock_bar(d.app), (DockState{std::nullopt, "meeting", true}));
  EXPECT_FALSE(d.app.state<DockSlot>().bar_docked.load());
  dock_tick(d.app);
  EXPECT_EQ(dock_state_now(d.app), (DockState{"settings", "meeting", false}));
  // A second release adds nothing and keeps the candidate.
  undock_bar(d.app);
  EXPECT_EQ(undock_bar(d.app), (DockState{std::nullopt, "meeting", true}));
  {
    DockSlot& slot = d.app.state<DockSlot>();
    MutexLock lock(slot.mutex);
    EXPECT_EQ(slot.released, (std::vector<std::string>{"meeting", "settings"}));
  }
  // The meeting alone, released: no target, the island stays.
  d.app.destroy_window("settings");
  d.app.clear_calls();
  dock_tick(d.app);
  EXPECT_EQ(dock_state_now(d.app), (DockState{std::nullopt, "meeting", true}));
  // Minimizing the released window forgets the release; restored, it takes the island again.
  d.app.edit("meeting", [](FakeWindow& w) { w.flags.minimized = true; });
  dock_tick(d.app);
  d.app.edit("meeting", [](FakeWindow& w) { w.flags.minimized = false; });
  dock_tick(d.app);
  EXPECT_EQ(dock_state_now(d.app), (DockState{"meeting", "meeting", false}));
}

TEST(DockTick, ClosingAnAgendaKeepsThePlaceAsTheFreePointClosingTheMeetingGoesBack) {
  for (std::string label : {"agenda", "meeting"}) {
    DockDesk d;
    d.app.add_window(label, frame(100, 100, 1200, 800, 31));
    dock_tick(d.app);
    const PhysicalPosition docked = d.app.window("main").position;
    d.app.destroy_window(label);
    dock_tick(d.app);
    EXPECT_FALSE(d.app.state<DockSlot>().bar_docked.load());
    Settings saved = settings_load(d.app);
    if (label == "agenda") {
      EXPECT_EQ(d.app.window("main").position, docked);
      EXPECT_EQ(saved.barAnchor, "free");
      EXPECT_EQ(saved.barPoint, (ScreenPoint{docked.x + 190, docked.y}));
    } else {
      EXPECT_EQ(saved.barAnchor, "top-center");
      EXPECT_EQ(d.app.window("main").position, (PhysicalPosition{770, 8}));
    }
  }
}

TEST(DockTick, HidingTheIslandLetsGoAndPlacesItFromSettings) {
  DockDesk d;
  d.app.add_window("agenda", frame(100, 100, 1200, 800, 31));
  dock_tick(d.app);
  d.app.edit("main", [](FakeWindow& w) { w.visible = false; });
  dock_tick(d.app);
  EXPECT_FALSE(d.app.state<DockSlot>().bar_docked.load());
  EXPECT_EQ(d.app.window("main").position, (PhysicalPosition{770, 8}));
}

TEST(DockTick, RedockForgetsReleasesAndDocksAtOnce) {
  DockDesk d;
  d.app.add_window("sala", frame(100, 100, 600, 700, 31));
  dock_tick(d.app);
  undock_bar(d.app);
  dock_tick(d.app);
  EXPECT_FALSE(d.app.state<DockSlot>().bar_docked.load());
  redock_bar(d.app);
  EXPECT_TRUE(d.app.state<DockSlot>().bar_docked.load());
  EXPECT_EQ(dock_state_now(d.app), (DockState{"sala", "sala", false}));
}

}  // namespace
}  // namespace tolvera
