// Placement of the island and click-through hit testing on a scripted desktop.
#include "shell/windows.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "settings/store.hpp"
#include "shell/dock.hpp"
#include "shell/run_events.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::PhysicalPosition;
using test::FakeDesktop;
using test::FakeWindow;

FakeWindow island(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale = 1) {
  FakeWindow win;
  win.position = {x, y};
  win.size = {w, h};
  win.scale = scale;
  return win;
}

struct Desk {
  test::TempDir dir;
  FakeDesktop app{dir.path()};
};

TEST(RoundHalfAway, HalvesGoAwayFromZeroAndExtremesClamp) {
  EXPECT_EQ(round_half_away(2.5), 3);
  EXPECT_EQ(round_half_away(-2.5), -3);
  EXPECT_EQ(round_half_away(40.0 * 1.25), 50);
  EXPECT_EQ(round_half_away(1e12), INT32_MAX);
  EXPECT_EQ(round_half_away(-1e12), INT32_MIN);
  EXPECT_EQ(round_half_away(std::nan("")), 0);
}

TEST(PlaceBarAtPoint, KeepsTheTopCentreOnTheWorkAreaWithTheMargin) {
  struct Case {
    int32_t px, py;
    PhysicalPosition want;
  };
  const Case cases[] = {
      {960, 8, {770, 8}},       // centred under the pin
      {1900, 8, {1572, 8}},     // right edge: 1920 + 32 - 380
      {960, -500, {770, -32}},  // above the top: hangs out by the margin only
      {10, 2000, {-32, 952}},   // bottom left: 1040 + 32 - 120
  };
  for (const Case& c : cases) {
    Desk d;
    d.app.add_monitor(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
    d.app.add_window("main", island(0, 0, 380, 120));
    place_bar_at_point(d.app, c.px, c.py);
    EXPECT_EQ(d.app.window("main").position, c.want) << c.px << "," << c.py;
  }
}

TEST(PlaceBarAtPoint, NoMoveWhenAlreadyThereAndNoMonitorLeavesThePinAsIs) {
  Desk d;
  d.app.add_monitor(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
  d.app.add_window("main", island(770, 8, 380, 120));
  place_bar_at_point(d.app, 960, 8);
  EXPECT_TRUE(d.app.calls().empty());

  Desk bare;
  bare.app.add_window("main", island(0, 0, 380, 120));
  place_bar_at_point(bare.app, 960, -500);
  EXPECT_EQ(bare.app.window("main").position, (PhysicalPosition{770, -500}));
  // The move is the program's own, so a window-moved event does not take it for the user's.
  auto move = *bare.app.state<BarMove>().programmatic.lock();
  ASSERT_TRUE(move && move->position);
  EXPECT_EQ(*move->position, (std::pair{770, -500}));
}

TEST(PlaceBarAnchored, TopRightAndTopCentreOnThePrimaryMonitorsWholeRectangle) {
  struct Case {
    std::string_view anchor;
    PhysicalPosition want;
  };
  for (const Case& c : {Case{"top-right", {1435, 10}}, Case{"top-center", {722, 10}},
                        Case{"anything", {722, 10}}}) {
    Desk d;
    d.app.add_monitor(test::monitor(0, 0, 1920, 1080, 0, 40, 1920, 1000, 1.25));
    d.app.add_window("main", island(0, 0, 475, 150, 1.25));
    place_bar_anchored(d.app, c.anchor, 380);
    EXPECT_EQ(d.app.window("main").position, c.want) << c.anchor;
  }
}

TEST(PlaceBarWindow, FreeUsesThePointThenThePositionThenTheTopCentre) {
  Desk d;
  d.app.add_monitor(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
  d.app.add_window("main", island(0, 0, 380, 120));
  Settings s;
  s.barAnchor = "free";
  s.barPosition = ScreenPoint{100, 50};
  place_bar_window(d.app, s);
  EXPECT_EQ(d.app.window("main").position, (PhysicalPosition{100, 50}));
  s.barPoint = ScreenPoint{960, 8};
  place_bar_window(d.app, s);
  EXPECT_EQ(d.app.window("main").position, (PhysicalPosition{770, 8}));
  s.barPoint.reset();
  s.barPosition.reset();
  place_bar_window(d.app, s);
  EXPECT_EQ(d.app.window("main").position, (PhysicalPosition{770, 8}));
}

TEST(SaveBarPoint, AnAnchorChangeIsSavedAndAnnouncedOnceARepeatChangesNothing) {
  Desk d;
  save_bar_point(d.app, 10, 20, 200, 20);
  Settings saved = settings_load(d.app);
  EXPECT_EQ(saved.barAnchor, "free");
  EXPECT_EQ(saved.barPosition, (ScreenPoint{10, 20}));
  EXPECT_EQ(saved.barPoint, (ScreenPoint{200, 20}));
  EXPECT_EQ(d.app.events_named("vq://settings").size(), 1u);
  save_bar_point(d.app, 10, 20, 200, 20);
  save_bar_point(d.app, 11, 20, 201, 20);  // a new point under the free anchor: no event
  EXPECT_EQ(d.app.events_named("vq://settings").size(), 1u);
  EXPECT_EQ(settings_load(d.app).barPosition, (ScreenPoint{11, 20}));
}

// ---- Click-through ----

struct HitDesk : Desk {
  HitDesk() {
    FakeWindow main = island(100, 100, 600, 300, 1.5);
    app.add_window("main", main);
  }
  void report(std::optional<std::vector<HitRect>> list) {
    set_hit_list(app, &HitLists::bar, std::move(list));
  }
  bool ignores(int32_t dx, int32_t dy) {
    app.set_cursor(PhysicalPosition{100 + dx, 100 + dy});
    return hit_test_ignore_cursor(app, "main", app.state<BarMove>().hits.bar);
  }
};

TEST(HitTest, CursorInLogicalPixelsAgainstTheReportedRectangles) {
  HitDesk d;
  const std::vector<HitRect> rect{{10, 10, 100, 40}};
  struct Case {
    std::optional<std::vector<HitRect>> list;
    int32_t dx, dy;
    bool ignore;
  };
  const Case cases[] = {
      {rect, 15, 15, false},                   // (10, 10): the left and top edges are inside
      {rect, 165, 15, true},                   // (110, 10): the right edge is outside
      {rect, 164, 74, false},                  // (109.3, 49.3)
      {rect, 15, 75, true},                    // (10, 50): the bottom edge is outside
      {std::nullopt, 900, 900, false},         // no report yet: the window takes every click
      {std::vector<HitRect>{}, 15, 15, true},  // nothing solid
  };
  for (const Case& c : cases) {
    d.report(c.list);
    EXPECT_EQ(d.ignores(c.dx, c.dy), c.ignore) << c.dx << "," << c.dy;
  }
}

TEST(HitTest, AnUnreadableCursorOrScaleTakesTheClicks) {
  HitDesk d;
  d.report(std::vector<HitRect>{});
  d.app.set_cursor(std::nullopt);
  EXPECT_FALSE(hit_test_ignore_cursor(d.app, "main", d.app.state<BarMove>().hits.bar));
  d.app.edit("main", [](FakeWindow& w) { w.scale = 0; });
  EXPECT_FALSE(d.ignores(5, 5));
  d.app.edit("main", [](FakeWindow& w) { w.scale = 1; });
  d.app.fail("window_scale_factor");
  EXPECT_FALSE(d.ignores(5, 5));
}

TEST(BarHitPass, SendsTheSettingOnlyWhenTheSideChanges) {
  HitDesk d;
  HitLoopState state;
  d.report(std::vector<HitRect>{{10, 10, 100, 40}});
  d.app.set_cursor(PhysicalPosition{100 + 15, 100 + 15});
  bar_hit_pass(d.app, state);
  bar_hit_pass(d.app, state);
  EXPECT_TRUE(d.app.calls().empty()) << "inside from the start: the window already takes clicks";
  d.app.set_cursor(PhysicalPosition{100 + 500, 100 + 15});
  bar_hit_pass(d.app, state);
  bar_hit_pass(d.app, state);
  d.app.set_cursor(PhysicalPosition{100 + 15, 100 + 15});
  bar_hit_pass(d.app, state);
  EXPECT_EQ(d.app.calls(), (std::vector<std::string>{"input main none", "input main all"}));
}

TEST(BarHitPass, ANewCaptionsWindowIsClickThroughUntilItsPageReports) {
  HitDesk d;
  HitLoopState state;
  FakeWindow captions = island(0, 800, 960, 170);
  d.app.add_window("captions", captions);
  d.app.set_cursor(PhysicalPosition{100, 850});  // over its text
  reset_captions_hit_rects(d.app);
  bar_hit_pass(d.app, state);
  auto region = d.app.window("captions").input_region;
  ASSERT_TRUE(region);
  EXPECT_TRUE(region->empty());
  bar_hit_pass(d.app, state);
  EXPECT_EQ(d.app.calls().size(), 1u);
  *d.app.state<BarMove>().hits.captions.lock() = std::vector<HitRect>{{0, 0, 960, 170}};
  bar_hit_pass(d.app, state);
  EXPECT_FALSE(d.app.window("captions").input_region.has_value());

  // Hidden: nothing is sent; a reset in between makes the next visible pass send again.
  d.app.edit("captions", [](FakeWindow& w) { w.visible = false; });
  d.app.clear_calls();
  reset_captions_hit_rects(d.app);
  bar_hit_pass(d.app, state);
  EXPECT_TRUE(d.app.calls().empty());
  d.app.edit("captions", [](FakeWindow& w) { w.visible = true; });
  bar_hit_pass(d.app, state);
  EXPECT_EQ(d.app.calls(), (std::vector<std::string>{"input captions none"}));
}

// The layout destroyed the window and made it again before the loop looked: the new window
// takes every click, whatever the loop kept of the old one.
TEST(BarHitPass, ACaptionsWindowMadeAgainBetweenTwoPassesIsClickThroughToo) {
  HitDesk d;
  HitLoopState state;
  d.app.add_window("captions", island(0, 800, 960, 170));
  d.app.set_cursor(PhysicalPosition{100, 850});
  reset_captions_hit_rects(d.app);
  bar_hit_pass(d.app, state);
  d.app.add_window("captions", island(0, 800, 960, 170));
  reset_captions_hit_rects(d.app);
  d.app.clear_calls();
  bar_hit_pass(d.app, state);
  EXPECT_EQ(d.app.calls(), (std::vector<std::string>{"input captions none"}));
}

TEST(BarHitPass, AFailedSettingIsTriedAgainAtTheNextPass) {
  HitDesk d;
  HitLoopState state;
  d.report(std::vector<HitRect>{});
  d.app.set_cursor(PhysicalPosition{0, 0});
  d.app.fail("set_input_region");
  bar_hit_pass(d.app, state);
  EXPECT_FALSE(state.bar);
  d.app.fail("set_input_region", false);
  bar_hit_pass(d.app, state);
  EXPECT_TRUE(state.bar);
  EXPECT_EQ(d.app.calls(), (std::vector<std::string>{"input main none"}));
}

TEST(BarHitLoop, PostsAPassWhenTheListsTheWindowsOrThePointerMovedAndOnceASecond) {
  HitDesk d;
  d.report(std::vector<HitRect>{{10, 10, 100, 40}});  // physical 15..165 across at scale 1.5
  d.app.set_cursor(PhysicalPosition{100 + 15, 100 + 15});
  BarHitLoop loop;
  const auto t0 = std::chrono::steady_clock::now();
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  auto region = [&] { return d.app.window("main").input_region; };
  EXPECT_TRUE(loop.tick(d.app, at(0)));
  EXPECT_FALSE(loop.tick(d.app, at(25))) << "nothing moved";

  d.app.set_cursor(PhysicalPosition{600, 115});
  EXPECT_TRUE(loop.tick(d.app, at(50)));
  ASSERT_TRUE(region());
  EXPECT_TRUE(region()->empty()) << "the pointer left the solid part: clicks go through";
  EXPECT_FALSE(loop.tick(d.app, at(75)));

  d.app.edit("main", [](FakeWindow& w) { w.position.x = 570; });  // solid under it again
  EXPECT_TRUE(loop.tick(d.app, at(100)));
  EXPECT_FALSE(region()) << "the window moved under a pointer that stayed";

  const int wakes = d.app.wakes.load();
  d.report(std::vector<HitRect>{});
  EXPECT_EQ(d.app.wakes.load(), wakes + 1) << "a new list wakes a loop at rest";
  EXPECT_TRUE(loop.tick(d.app, at(125)));
  EXPECT_TRUE(region() && region()->empty()) << "the page's list changed under the pointer";
  EXPECT_FALSE(loop.at_rest(at(374)));
  EXPECT_TRUE(loop.at_rest(at(375))) << "a quarter second after the last pass";
  EXPECT_FALSE(loop.tick(d.app, at(1124)));
  EXPECT_TRUE(loop.tick(d.app, at(1125))) << "a second after the last pass";
}

TEST(DockLoop, StepsOnlyWhenAWindowItWeighsMovedOrASecondWentBy) {
  HitDesk d;
  d.app.add_window("meeting", island(100, 300, 1200, 700));
  d.app.add_monitor(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
  DockLoop loop;
  const auto t0 = std::chrono::steady_clock::now();
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  EXPECT_TRUE(loop.tick(d.app, at(0)));
  const PhysicalPosition docked = d.app.window("main").position;
  EXPECT_TRUE(loop.tick(d.app, at(250))) << "the island's own move";
  EXPECT_FALSE(loop.tick(d.app, at(500))) << "nothing moved";
  d.app.edit("meeting", [](FakeWindow& w) { w.position.x += 50; });
  EXPECT_TRUE(loop.tick(d.app, at(750)));
  EXPECT_EQ(d.app.window("main").position.x, docked.x + 50) << "the island follows";
  EXPECT_TRUE(loop.tick(d.app, at(1000))) << "the island's own move";
  EXPECT_FALSE(loop.tick(d.app, at(1999)));
  EXPECT_TRUE(loop.tick(d.app, at(2000))) << "a second after the last step";
}

// ---- The loops' passes on the main thread ----

// A scripted desktop behind a main thread that runs its jobs when the test says. Counts the
// window calls made anywhere else: each would be a hop of its own.
class QueuedMain final : public platform::fake::RecordingApp {
 public:
  explicit QueuedMain(FakeDesktop& desk) : RecordingApp(desk.services_ptr()), desk_(desk) {
    states_->add(std::make_shared<BarMove>());
    states_->add(std::make_shared<DockSlot>());
  }
  bool refuse = false;
  int off_main_calls = 0;
  size_t queued() const { return jobs_.size(); }
  void run_jobs() {
    in_job_ = true;
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      job();
    }
    in_job_ = false;
  }
  void drop_jobs() { jobs_.clear(); }

  std::expected<void, std::string> run_on_main_thread(std::function<void()> job) override {
    if (refuse) return std::unexpected(std::string("the event loop has ended"));
    jobs_.push_back(std::move(job));
    return {};
  }
  std::vector<std::string> window_labels() override { return at(desk_.window_labels()); }
  std::expected<bool, std::string> window_visible(std::string_view l) override {
    return at(desk_.window_visible(l));
  }
  std::expected<PhysicalPosition, std::string> cursor_position() override {
    return at(desk_.cursor_position());
  }
  std::expected<PhysicalPosition, std::string> window_inner_position(std::string_view l) override {
    return at(desk_.window_inner_position(l));
  }
  std::expected<PhysicalPosition, std::string> window_outer_position(std::string_view l) override {
    return at(desk_.window_outer_position(l));
  }
  std::expected<platform::PhysicalSize, std::string> window_outer_size(
      std::string_view l) override {
    return at(desk_.window_outer_size(l));
  }
  std::expected<double, std::string> window_scale_factor(std::string_view l) override {
    return at(desk_.window_scale_factor(l));
  }
  std::expected<platform::WindowFlags, std::string> window_flags(std::string_view l) override {
    return at(desk_.window_flags(l));
  }
  std::expected<std::optional<platform::Monitor>, std::string> monitor_at(
      PhysicalPosition p) override {
    return at(desk_.monitor_at(p));
  }
  std::expected<void, std::string> set_window_position(std::string_view l,
                                                       PhysicalPosition p) override {
    return at(desk_.set_window_position(l, p));
  }
  std::expected<void, std::string> set_input_region(
      std::string_view l, std::optional<std::vector<platform::LogicalRect>> r) override {
    return at(desk_.set_input_region(l, std::move(r)));
  }

 protected:
  const platform::StateRegistry* states() const override { return states_.get(); }

 private:
  template <class T>
  T at(T answer) {
    if (!in_job_) ++off_main_calls;
    return answer;
  }
  FakeDesktop& desk_;
  std::shared_ptr<platform::StateRegistry> states_ = std::make_shared<platform::StateRegistry>();
  std::deque<std::function<void()>> jobs_;
  bool in_job_ = false;
};

TEST(LoopPasses, EachPassIsOneMainThreadJobAndABusyMainThreadGetsNoBacklog) {
  HitDesk d;
  d.app.add_window("captions", island(0, 800, 960, 170));
  d.app.add_window("meeting", island(100, 300, 1200, 700));
  d.app.add_monitor(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
  QueuedMain app(d.app);
  *app.state<BarMove>().hits.bar.lock() = std::vector<HitRect>{{10, 10, 100, 40}};
  d.app.set_cursor(PhysicalPosition{100 + 500, 100 + 15});
  HitLoopState state;
  MainThreadPass hit;
  DockLoop dock;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(hit.post(app, [&] { bar_hit_pass(app, state); }));
  EXPECT_FALSE(hit.post(app, [&] { bar_hit_pass(app, state); })) << "the first has not run yet";
  EXPECT_TRUE(dock.tick(app, now));
  EXPECT_FALSE(dock.tick(app, now));
  EXPECT_EQ(app.queued(), 2u);
  app.run_jobs();
  EXPECT_EQ(app.off_main_calls, 0);
  // The passes did their work there: the captions take clicks (no report yet), the island lets
  // them through and rides the meeting window, inside its top edge.
  EXPECT_EQ(d.app.calls(), (std::vector<std::string>{"input captions all", "input main none",
                                                     "move main 400,254"}));

  // Hidden, the island costs the same one job and sends nothing.
  d.app.edit("main", [](FakeWindow& w) { w.visible = false; });
  d.app.edit("captions", [](FakeWindow& w) { w.visible = false; });
  d.app.clear_calls();
  EXPECT_TRUE(hit.post(app, [&] { bar_hit_pass(app, state); }));
  EXPECT_EQ(app.queued(), 1u);
  app.run_jobs();
  EXPECT_EQ(app.off_main_calls, 0);
  EXPECT_TRUE(d.app.calls().empty());
}

TEST(BarHitLoop, WithoutAStampEveryTickPostsAPassUnlessOneIsStillQueued) {
  HitDesk d;
  QueuedMain app(d.app);  // a platform that gives no stamp
  BarHitLoop loop;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop.tick(app, now));
  EXPECT_FALSE(loop.tick(app, now));
  app.run_jobs();
  EXPECT_TRUE(loop.tick(app, now));
  EXPECT_EQ(app.queued(), 1u);
  EXPECT_FALSE(loop.at_rest(now + std::chrono::seconds(1))) << "nothing would wake it";
}

TEST(LoopPasses, AJobTheEndingLoopDropsOrRefusesLeavesTheLoopFreeToPostAgain) {
  HitDesk d;
  QueuedMain app(d.app);
  MainThreadPass pass;
  int ran = 0;
  EXPECT_TRUE(pass.post(app, [&] { ++ran; }));
  app.drop_jobs();
  EXPECT_TRUE(pass.post(app, [&] { ++ran; }));
  app.run_jobs();
  EXPECT_EQ(ran, 1);
  app.refuse = true;
  EXPECT_FALSE(pass.post(app, [&] { ++ran; }));
  app.refuse = false;
  EXPECT_TRUE(pass.post(app, [&] { ++ran; }));
  app.run_jobs();
  EXPECT_EQ(ran, 2);
}

TEST(LoopPasses, ADockStepQueuedBeforeTheQuitDoesNothing) {
  HitDesk d;
  d.app.add_window("meeting", island(100, 300, 1200, 700));
  QueuedMain app(d.app);
  DockLoop dock;
  EXPECT_TRUE(dock.tick(app, std::chrono::steady_clock::now()));
  quitting_flag.store(true);
  app.run_jobs();
  quitting_flag.store(false);
  EXPECT_TRUE(d.app.calls().empty());
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace tolvera
