// Window events: the close policy, the user's own moves of the island against the program's,
// and the captions window saved once it stops moving.
#include "shell/window_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/dock.hpp"
#include "shell/run_events.hpp"
#include "shell/windows.hpp"
#include "support/shell_app.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::WindowEvent;
using platform::WindowEventKind;
using Calls = std::vector<std::string>;

class WindowEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quitting_flag.store(false);
    for (const char* label : {"main", "settings", "login", "agenda", "sala", "captions", "meeting"})
      app_.add_window(label, {.visible = true, .position = {0, 0}, .size = {300, 80}});
    auto hooks = app_.try_state<IslandSaveHooks>();
    ASSERT_TRUE(hooks);
    hooks->save_bar_point = [this](platform::App&, int32_t x, int32_t y, int32_t cx, int32_t cy) {
      points_.push_back({x, y, cx, cy});
    };
    hooks->save_captions_rect = [this](platform::App&, uint64_t generation) {
      captions_saves_.push_back(generation);
    };
  }
  void TearDown() override { quitting_flag.store(false); }
  bool close(const char* label) {
    WindowEvent event(WindowEventKind::CloseRequested);
    on_window_event(app_, label, event);
    return !event.close_prevented();
  }
  void move(const char* label, int32_t x, int32_t y) {
    app_.set_window_position(label, {x, y});
    WindowEvent event(WindowEventKind::Moved);
    event.x = x;
    event.y = y;
    on_window_event(app_, label, event);
  }
  void focus_lost() {
    WindowEvent event(WindowEventKind::Focused);
    event.focused = false;
    on_window_event(app_, "main", event);
  }
  void programmatic_move(std::optional<platform::PhysicalPosition> target) {
    note_programmatic_bar_move(app_, target);
  }
  void later(platform::Clock::Duration d) { app_.fake().advance(d); }

  test::TempDir dir_;
  test::ShellApp app_{dir_.path()};
  std::vector<std::array<int32_t, 4>> points_;
  std::vector<uint64_t> captions_saves_;
};

TEST_F(WindowEventsTest, WindowsHideUnlessTheUserQuits) {
  for (const char* label : {"settings", "main", "login", "captions", "agenda"}) {
    EXPECT_FALSE(close(label)) << label;
    EXPECT_FALSE(app_.window(label)->visible) << label;
  }
  app_.clear_calls();
  EXPECT_FALSE(close("meeting"));
  EXPECT_EQ(app_.calls(), Calls{"show main"});
  ASSERT_EQ(app_.events_named("vq://meeting-close").size(), 1u);
  EXPECT_EQ(app_.events_named("vq://meeting-close")[0].label, "main");
  EXPECT_TRUE(app_.window("meeting")->visible);

  quitting_flag.store(true);
  app_.clear_calls();
  app_.clear_events();
  EXPECT_TRUE(close("settings"));
  EXPECT_TRUE(close("meeting"));
  EXPECT_TRUE(app_.calls().empty());
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(WindowEventsTest, ClosingAgendaSavesItsBounds) {
  move("agenda", -1200, 40);
  EXPECT_FALSE(close("agenda"));
  auto saved = app_.services().store().open("settings.json");
  ASSERT_TRUE(saved);
  auto windows = (*saved)->get("windows");
  ASSERT_TRUE(windows);
  EXPECT_EQ((*windows)["agenda"]["x"], -1200);
}

TEST_F(WindowEventsTest, TheProgramsOwnMovesAreNotTheUsers) {
  struct Case {
    const char* what;
    std::optional<platform::PhysicalPosition> target;
    platform::Clock::Duration age;
    platform::PhysicalPosition lands;
    bool user;
  };
  const Case cases[] = {
      {"0.2 s after, anywhere", std::nullopt, 200ms, {500, 10}, false},
      {"1.5 s after, at the target", platform::PhysicalPosition{100, 20}, 1500ms, {100, 20}, false},
      {"1.5 s after, elsewhere", platform::PhysicalPosition{100, 20}, 1500ms, {300, 20}, true},
      {"2.5 s after, at the target", platform::PhysicalPosition{100, 20}, 2500ms, {100, 20}, true},
  };
  for (const auto& c : cases) {
    points_.clear();
    {
      BarMove& state = app_.state<BarMove>();
      MutexLock lock(state.mutex);
      state.last.reset();
    }
    programmatic_move(c.target);
    later(c.age);
    move("main", c.lands.x, c.lands.y);
    EXPECT_EQ(points_.size(), c.user ? 1u : 0u) << c.what;
  }
}

TEST_F(WindowEventsTest, ADragSavesAtMostOncePerBurstAndItsEndOnFocusLoss) {
  move("main", 10, 5);
  later(100ms);
  move("main", 20, 5);
  later(100ms);
  move("main", 30, 5);
  ASSERT_EQ(points_.size(), 1u);
  EXPECT_EQ(points_[0], (std::array<int32_t, 4>{10, 5, 160, 5}));
  later(300ms);  // 0.5 s after the first
  move("main", 40, 5);
  ASSERT_EQ(points_.size(), 2u);
  EXPECT_EQ(points_[1][0], 40);
  later(100ms);
  move("main", 50, 6);
  focus_lost();
  ASSERT_EQ(points_.size(), 3u);
  EXPECT_EQ(points_[2], (std::array<int32_t, 4>{50, 6, 200, 6}));
  // Moved by the program since: the last drag point is no longer where the island is.
  programmatic_move(std::nullopt);
  app_.set_window_position("main", {900, 900});
  focus_lost();
  EXPECT_EQ(points_.size(), 3u);
}

TEST_F(WindowEventsTest, ADockedIslandSavesNothing) {
  app_.state<DockSlot>().bar_docked.store(true);
  move("main", 10, 5);
  focus_lost();
  EXPECT_TRUE(points_.empty());
  BarMove& state = app_.state<BarMove>();
  MutexLock lock(state.mutex);
  EXPECT_FALSE(state.last.has_value());
}

TEST_F(WindowEventsTest, CaptionsSaveOnlyAfterTheLastOfABurst) {
  uint64_t before = captions_move_generation.load();
  for (int i = 0; i < 5; ++i) {
    move("captions", i, i);
    later(100ms);
  }
  EXPECT_TRUE(captions_saves_.empty());
  later(700ms);
  EXPECT_EQ(captions_saves_, std::vector<uint64_t>{before + 5});
  WindowEvent resized(WindowEventKind::Resized);
  on_window_event(app_, "captions", resized);
  later(700ms);
  EXPECT_EQ(captions_saves_.size(), 2u);
}

}  // namespace
}  // namespace tolvera
