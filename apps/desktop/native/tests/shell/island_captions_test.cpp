// Layout of the captions window on a scripted desktop.
#include "shell/island_captions.hpp"

#include <gtest/gtest.h>

#include "settings/store.hpp"
#include "shell/windows.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::PhysicalPosition;
using platform::PhysicalSize;

struct CaptionDesk {
  explicit CaptionDesk(platform::Monitor m) {
    app.add_monitor(m);
    test::FakeWindow island;
    island.position = {m.work_position.x + 100, m.work_position.y + 10};
    island.size = {380, 120};
    island.scale = m.scale_factor;
    app.add_window("main", island);
  }
  std::vector<std::string> modes_sent() {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("vq://caption-mode"))
      out.push_back(e.label.value_or("*") + " " + e.payload_json);
    return out;
  }
  test::TempDir dir;
  test::FakeDesktop app{dir.path()};
};

TEST(CaptionLayout, PlacesTheWindowPerModeOnTheIslandsMonitor) {
  struct Case {
    platform::Monitor monitor;
    std::string mode;
    PhysicalPosition at;
    PhysicalSize size;
    std::string sent;
  };
  const platform::Monitor hd = test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040);
  const Case cases[] = {
      {hd, "below", {480, 846}, {960, 170}, R"("below")"},
      {hd, "rooms", {480, 846}, {960, 170}, R"("below")"},
      {hd, "left", {0, 0}, {380, 1040}, R"("left")"},
      {hd, "free", {732, 654}, {456, 166}, R"("free")"},
      {test::monitor(0, 0, 2560, 1440, 0, 0, 2560, 1400, 1.5),
       "below",
       {560, 1109},
       {1440, 255},
       R"("below")"},
      {test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 2), "below", {480, -23}, {960, 1}, R"("below")"},
  };
  for (const Case& c : cases) {
    CaptionDesk d(c.monitor);
    ASSERT_TRUE(set_caption_layout(d.app, c.mode)) << c.mode;
    test::FakeWindow w = d.app.window("captions");
    EXPECT_EQ(w.position, c.at) << c.mode;
    EXPECT_EQ(w.size, c.size) << c.mode;
    EXPECT_TRUE(w.visible);
    EXPECT_EQ(w.resizable, c.mode == "free");
    EXPECT_EQ(d.modes_sent(), (std::vector<std::string>{"captions " + c.sent}));
  }
}

TEST(CaptionLayout, TheWindowIsAnUnfocusedTransparentOverlayThatStartsClickThrough) {
  CaptionDesk d(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
  ASSERT_TRUE(set_caption_layout(d.app, "below"));
  const platform::WindowConfig& c = d.app.window("captions").config;
  EXPECT_TRUE(c.caption_board);
  EXPECT_TRUE(c.url.empty());
  EXPECT_EQ(c.title, "Legendas — Tolvera");
  EXPECT_TRUE(c.transparent && c.always_on_top && c.skip_taskbar);
  EXPECT_FALSE(c.decorations || c.focus || c.shadow || c.visible);
  EXPECT_EQ(*d.app.state<BarMove>().hits.captions.lock(), std::optional(std::vector<HitRect>{}));
  EXPECT_TRUE(d.app.state<BarMove>().hits.dirty.load());
}

// The board window's hooks: its panel is what takes the pointer, and its close button puts
// the captions back in the island for good.
TEST(CaptionLayout, TheBoardsPanelIsItsHitListAndItsCloseButtonSavesIslandMode) {
  CaptionDesk d(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
  {
    SettingsWriteLock lock(d.app);
    Settings s = settings_load(d.app);
    s.captionMode = "below";
    ASSERT_TRUE(settings_save(d.app, s));
  }
  ASSERT_TRUE(set_caption_layout(d.app, "below"));
  const platform::WindowConfig config = d.app.window("captions").config;
  ASSERT_TRUE(config.on_board_place && config.on_board_close);
  config.on_board_place({{{30, 90, 400, 70}}, {960, 170}, {}});
  EXPECT_EQ(*d.app.state<BarMove>().hits.captions.lock(),
            std::optional(std::vector<HitRect>{{30, 90, 400, 70}}));
  config.on_board_close();
  EXPECT_EQ(settings_load(d.app).captionMode, "island");
}

TEST(CaptionLayout, IslandAndUnknownModesDestroyTheWindowWithoutLookingAtTheIsland) {
  for (std::string mode : {"island", "top", ""}) {
    CaptionDesk d(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
    ASSERT_TRUE(set_caption_layout(d.app, "left"));
    d.app.destroy_window("main");
    d.app.clear_events();
    EXPECT_TRUE(set_caption_layout(d.app, mode)) << mode;
    EXPECT_FALSE(d.app.has("captions"));
    EXPECT_TRUE(d.app.events().empty());
  }
}

TEST(CaptionLayout, MissingIslandMonitorOrWindowAreErrorsThatCreateNothing) {
  test::TempDir dir;
  test::FakeDesktop bare(dir.path());
  EXPECT_EQ(set_caption_layout(bare, "below").error(), "no_bar");
  bare.add_window("main", {});
  EXPECT_EQ(set_caption_layout(bare, "below").error(), "no_monitor");
  bare.add_monitor(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
  bare.fail("create_window");
  EXPECT_EQ(set_caption_layout(bare, "below").error(), "captions window: no display");
  EXPECT_FALSE(bare.has("captions"));
}

TEST(CaptionLayout, FreeUsesTheSavedRectangleOnlyWhileItsCentreIsOnAWorkArea) {
  struct Case {
    ScreenRect saved;
    bool used;
  };
  const Case cases[] = {
      {{100, 100, 400, 200}, true},
      {{3000, 100, 400, 200}, false},  // its monitor is gone
      {{1720, 100, 400, 200}, false},  // centre exactly on the right edge
      {{1719, 100, 400, 200}, true},
  };
  for (const Case& c : cases) {
    CaptionDesk d(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
    Settings s = settings_load(d.app);
    s.captionFree = c.saved;
    ASSERT_TRUE(settings_save(d.app, s));
    ASSERT_TRUE(set_caption_layout(d.app, "free"));
    test::FakeWindow w = d.app.window("captions");
    if (c.used) {
      EXPECT_EQ(w.position, (PhysicalPosition{c.saved.x, c.saved.y}));
      EXPECT_EQ(w.size, (PhysicalSize{c.saved.width, c.saved.height}));
    } else {
      EXPECT_EQ(w.position, (PhysicalPosition{732, 654})) << c.saved.x;
    }
    EXPECT_EQ(settings_load(d.app).captionFree, c.saved);
  }
}

TEST(CaptionLayout, SwitchingFromFreeToLeftLiftsTheMinimumAndFixesTheSize) {
  CaptionDesk d(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
  ASSERT_TRUE(set_caption_layout(d.app, "free"));
  ASSERT_TRUE(d.app.window("captions").min_size);
  EXPECT_EQ(d.app.window("captions").min_size->width, 336);
  ASSERT_TRUE(set_caption_layout(d.app, "left"));
  EXPECT_FALSE(d.app.window("captions").min_size);
  EXPECT_FALSE(d.app.window("captions").resizable);
}

TEST(CaptionsFree, OnlyTheNewestMoveSavesAndOnlyInFreeMode) {
  CaptionDesk d(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
  ASSERT_TRUE(set_caption_layout(d.app, "free"));
  d.app.edit("captions", [](test::FakeWindow& w) {
    w.position = {10, 20};
    w.size = {500, 200};
  });
  BarMove& move = d.app.state<BarMove>();
  move.captions_move_generation = 2;
  captions_free_thread(d.app, 2);
  EXPECT_FALSE(settings_load(d.app).captionFree) << "captionMode is not free";
  Settings s = settings_load(d.app);
  s.captionMode = "free";
  ASSERT_TRUE(settings_save(d.app, s));
  captions_free_thread(d.app, 1);
  EXPECT_FALSE(settings_load(d.app).captionFree) << "a newer move started";
  captions_free_thread(d.app, 2);
  EXPECT_EQ(settings_load(d.app).captionFree, (ScreenRect{10, 20, 500, 200}));
}

}  // namespace
}  // namespace tolvera
