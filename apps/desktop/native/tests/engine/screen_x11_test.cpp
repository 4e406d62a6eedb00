// The X11 desktop backend on a private Xvfb: window list and attributes, pictures of a
// window (also when covered) and of the monitor, and the agent view's picture of a call
// window with a known pattern.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/agent_view.hpp"
#include "platform/base64.hpp"
#include "platform/linux/backends.hpp"
#include "platform/screen.hpp"
#include "support/xvfb.hpp"

namespace tolvera {
namespace {

using platform::ScreenRect;

// BGRX pixel at (x, y) as 0xRRGGBB.
uint32_t pixel(const platform::Pixels& p, uint32_t x, uint32_t y) {
  const uint8_t* px = &p.bgrx[(size_t{y} * p.width + x) * 4];
  return uint32_t{px[2]} << 16 | uint32_t{px[1]} << 8 | px[0];
}

class ScreenX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.ok()) GTEST_SKIP() << "no X server for the desktop tests: " << xvfb.error();
    client = std::make_unique<test::XClient>(xvfb.display());
    ASSERT_TRUE(client->connected());
    screen = platform::make_x11_screen(xvfb.display());
  }
  const platform::TopLevelWindow* find(const std::vector<platform::TopLevelWindow>& all,
                                       uint32_t id) {
    auto it = std::find_if(all.begin(), all.end(), [&](auto& w) { return w.id.value == id; });
    return it == all.end() ? nullptr : &*it;
  }
  void expect_pattern(const platform::Pixels& p, uint32_t ox = 0, uint32_t oy = 0, uint32_t w = 0,
                      uint32_t h = 0) {
    if (w == 0) w = p.width, h = p.height;
    EXPECT_EQ(pixel(p, ox + w / 4, oy + h / 4), test::kQuadrants[0]);
    EXPECT_EQ(pixel(p, ox + w * 3 / 4, oy + h / 4), test::kQuadrants[1]);
    EXPECT_EQ(pixel(p, ox + w / 4, oy + h * 3 / 4), test::kQuadrants[2]);
    EXPECT_EQ(pixel(p, ox + w * 3 / 4, oy + h * 3 / 4), test::kQuadrants[3]);
  }

  test::Xvfb xvfb;
  std::unique_ptr<test::XClient> client;
  std::shared_ptr<platform::Screen> screen;
};

TEST_F(ScreenX11, WindowsWithTheirOwnerStateAndTitle) {
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const uint32_t shown = client->add_window(50, 60, 400, 300, "Call test", pid);
  const uint32_t hidden = client->add_window(0, 0, 200, 200, "", 77, true, true);
  const uint32_t unmapped = client->add_window(0, 0, 100, 100, "x", 78, false);

  // Without a window manager the root's children are the list.
  auto all = screen->top_level_windows();
  ASSERT_TRUE(all);
  const auto* w = find(*all, shown);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pid, pid);
  EXPECT_EQ(w->rect, (ScreenRect{50, 60, 450, 360}));
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->iconic);
  EXPECT_FALSE(w->cloaked);
  EXPECT_EQ(w->title_length, 9u);
  ASSERT_TRUE(find(*all, hidden));
  EXPECT_TRUE(find(*all, hidden)->iconic);
  EXPECT_EQ(find(*all, hidden)->title_length, 0u);
  ASSERT_TRUE(find(*all, unmapped));
  EXPECT_FALSE(find(*all, unmapped)->visible);

  // A window manager's list wins, in its order.
  client->set_client_list({unmapped, shown});
  all = screen->top_level_windows();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id.value, unmapped);
  EXPECT_EQ((*all)[1].id.value, shown);

  EXPECT_EQ(screen->process_image_path(pid), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(screen->process_image_path(0), "");
}

TEST_F(ScreenX11, WindowPictureAlsoWhenCoveredAndMonitors) {
  const uint32_t win = client->add_window(100, 100, 400, 300, "Call test", 1);
  auto picture = screen->capture_window({win});
  ASSERT_TRUE(picture) << picture.error().text;
  ASSERT_EQ(picture->width, 400u);
  ASSERT_EQ(picture->height, 300u);
  expect_pattern(*picture);

  auto primary = screen->primary_monitor();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->rect, (ScreenRect{0, 0, test::kXvfbWidth, test::kXvfbHeight}));
  auto nearest = screen->monitor_nearest({win});
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->rect, primary->rect);
  auto whole = screen->capture_monitor(*primary);
  ASSERT_TRUE(whole) << whole.error().text;
  ASSERT_EQ(whole->width, test::kXvfbWidth);
  expect_pattern(*whole, 100, 100, 400, 300);

  // Another window over most of it: the window's own picture still shows the pattern.
  client->add_cover(80, 80, 400, 300, 0x808080);
  whole = screen->capture_monitor(*primary);
  ASSERT_TRUE(whole);
  EXPECT_EQ(pixel(*whole, 200, 175), 0x808080u);
  picture = screen->capture_window({win});
  ASSERT_TRUE(picture) << picture.error().text;
  expect_pattern(*picture);

  EXPECT_EQ(screen->capture_window({0x7FFFFFF}).error().kind, platform::ScreenErrorKind::NotFound);
  EXPECT_EQ(platform::make_x11_screen(":999999")->top_level_windows().error().kind,
            platform::ScreenErrorKind::Unavailable);
}

TEST_F(ScreenX11, AgentViewPictureOfTheCallWindow) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  client->add_window(0, 0, 300, 200, "small", static_cast<uint32_t>(getpid()));
  client->add_window(200, 150, 600, 400, "Call test", static_cast<uint32_t>(getpid()));
  auto image = agent_view_capture(*screen, "exe:" + exe);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->source, SnapshotSource::Window);
  ASSERT_EQ(image->width, 600u);
  ASSERT_EQ(image->height, 400u);

  // Decoded, the picture is the window's pattern (JPEG keeps flat colours close).
  auto jpeg = platform::base64_decode(image->base64);
  ASSERT_TRUE(jpeg);
  tjhandle h = tjInitDecompress();
  std::vector<uint8_t> rgb(600 * 400 * 3);
  const int rc = tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg->data()),
                               jpeg->size(), rgb.data(), 600, 0, 400, TJPF_RGB, 0);
  tjDestroy(h);
  ASSERT_EQ(rc, 0);
  const uint32_t at[4][2] = {{150, 100}, {450, 100}, {150, 300}, {450, 300}};
  for (int q = 0; q < 4; ++q) {
    const uint8_t* px = &rgb[(size_t{at[q][1]} * 600 + at[q][0]) * 3];
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(px[c], (test::kQuadrants[q] >> (16 - 8 * c)) & 0xFF, 6) << q << "/" << c;
  }
}

}  // namespace
}  // namespace tolvera
