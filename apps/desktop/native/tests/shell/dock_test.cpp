// Docking of the island onto the meeting window, on a scripted desktop.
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

TEST(DockPick, OnlyAShownMeetingWindowNotReleased) {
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
      {{w("settings"), w("meeting")}, {"meeting"}, std::nullopt},
      {{w("meeting", false), w("sala")}, {}, std::nullopt},
      {{w("meeting", true, true), w("agenda")}, {}, std::nullopt},
      {{w("meeting", true, false, 0)}, {}, std::nullopt},
      {{w("agenda"), w("sala"), w("settings"), w("main"), w("captions")}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = dock_pick_target(c.windows, c.released);
    EXPECT_EQ(got ? std::optional(got->label) : std::nullopt, c.want);
  }
}

// The program's own pages never take the island, wherever they are: held on one, it covered
// their title bar and heading. The meeting window holds it inside its top edge.
TEST(DockTick, OwnPagesKeepTheIslandInPlaceTheMeetingHoldsItInsideItsTopEdge) {
  struct Case {
    std::string label;
    int32_t target_y;
    bool maximized;
    std::optional<PhysicalPosition> want;  // none: the island stays at (0, 0)
  };
  const Case cases[] = {
      {"agenda", 100, false, std::nullopt}, {"agenda", 20, false, std::nullopt},
      {"sala", 0, true, std::nullopt},      {"settings", 40, false, std::nullopt},
      {"meeting", 100, false, {{510, 70}}},  // 100 - 32 + 2
      {"meeting", 20, true, {{510, -10}}},
  };
  for (const Case& c : cases) {
    DockDesk d;
    FakeWindow window = frame(100, c.target_y, 1200, 800, 31);
    window.flags.maximized = c.maximized;
    d.app.add_window(c.label, window);
    dock_tick(d.app);
    dock_tick(d.app);
    EXPECT_EQ(d.app.window("main").position, c.want.value_or(PhysicalPosition{0, 0})) << c.label;
    EXPECT_EQ(d.app.state<DockSlot>().bar_docked.load(), c.want.has_value()) << c.label;
    EXPECT_EQ(dock_state_now(d.app).target.has_value(), c.want.has_value()) << c.label;
  }
}

TEST(DockTick, ADockedIslandOnePixelOffStaysTwoPixelsOffMoves) {
  DockDesk d;
  d.app.add_window("meeting", frame(100, 100, 1200, 800, 31));
  dock_tick(d.app);
  d.app.edit("main", [](FakeWindow& w) { w.position = {511, 71}; });
  d.app.clear_calls();
  dock_tick(d.app);
  EXPECT_TRUE(d.app.calls().empty());
  d.app.edit("main", [](FakeWindow& w) { w.position = {512, 69}; });
  dock_tick(d.app);
  EXPECT_EQ(d.app.calls(), (std::vector<std::string>{"move main 510,70"}));
}

TEST(DockTick, ReleaseLeavesTheIslandAndTheStateIsSentOnce) {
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
  // The settings window does not take the island the meeting let go.
  d.app.clear_calls();
  dock_tick(d.app);
  EXPECT_EQ(dock_state_now(d.app), (DockState{std::nullopt, "meeting", true}));
  EXPECT_TRUE(d.app.calls().empty());
  // Minimizing the released window forgets the release; restored, it takes the island again.
  d.app.edit("meeting", [](FakeWindow& w) { w.flags.minimized = true; });
  dock_tick(d.app);
  d.app.edit("meeting", [](FakeWindow& w) { w.flags.minimized = false; });
  dock_tick(d.app);
  EXPECT_EQ(dock_state_now(d.app), (DockState{"meeting", "meeting", false}));
}

TEST(DockTick, ClosingOrHidingLetsGoToTheIslandsOwnPlaceAndSavesNothing) {
  for (bool hide_island : {false, true}) {
    DockDesk d;
    d.app.add_window("meeting", frame(100, 100, 1200, 800, 31));
    dock_tick(d.app);
    if (hide_island)
      d.app.edit("main", [](FakeWindow& w) { w.visible = false; });
    else
      d.app.destroy_window("meeting");
    dock_tick(d.app);
    EXPECT_FALSE(d.app.state<DockSlot>().bar_docked.load());
    EXPECT_EQ(settings_load(d.app).barAnchor, "top-center");
    EXPECT_EQ(d.app.window("main").position, (PhysicalPosition{770, 8}));
  }
}

TEST(DockTick, RedockForgetsReleasesAndDocksAtOnce) {
  DockDesk d;
  d.app.add_window("meeting", frame(100, 100, 600, 700, 31));
  dock_tick(d.app);
  undock_bar(d.app);
  dock_tick(d.app);
  EXPECT_FALSE(d.app.state<DockSlot>().bar_docked.load());
  redock_bar(d.app);
  EXPECT_TRUE(d.app.state<DockSlot>().bar_docked.load());
  EXPECT_EQ(dock_state_now(d.app), (DockState{"meeting", "meeting", false}));
}

}  // namespace
}  // namespace tolvera
