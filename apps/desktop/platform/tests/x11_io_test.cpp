// A display registered to survive its server's end, met by the one query GDK reads even when
// it failed.
#include "x11_io.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None) would clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstring>

#include "support/xvfb.hpp"

namespace tolvera::platform::linux_backend {
namespace {

void count_loss(Display*, void* count) {
  ++*static_cast<int*>(count);
}

// GDK asks where the pointer is on its own timers and frees the button mask it is given back,
// answered or not; a query that met the server's end must leave nothing stale to free.
TEST(X11Io, APointerQueryThatMeetsTheServersEndAnswersEmpty) {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  int losses = 0;
  survive_display_loss(display, &count_loss, &losses);
  int major = 2, minor = 0;  // as GDK does at start, so the query itself meets the break
  ASSERT_EQ(XIQueryVersion(display, &major, &minor), Success);
  const Window root_window = DefaultRootWindow(display);
  xvfb.kill();

  Window root = 1, child = 1;
  double root_x = 1, root_y = 1, win_x = 1, win_y = 1;
  XIButtonState buttons;
  XIModifierState mods;
  XIGroupState group;
  std::memset(&buttons, 0xab, sizeof buttons);  // what a caller's stack may hold
  std::memset(&mods, 0xab, sizeof mods);
  std::memset(&group, 0xab, sizeof group);
  EXPECT_FALSE(XIQueryPointer(display, 2, root_window, &root, &child, &root_x, &root_y, &win_x,
                              &win_y, &buttons, &mods, &group));
  EXPECT_GT(losses, 0);
  EXPECT_EQ(buttons.mask, nullptr);
  EXPECT_EQ(buttons.mask_len, 0);
  EXPECT_EQ(mods.effective, 0);
  EXPECT_EQ(group.effective, 0);
  EXPECT_EQ(root, 0u);
  EXPECT_EQ(win_x, 0);
  XCloseDisplay(display);
  forget_closed_display(display);
}

}  // namespace
}  // namespace tolvera::platform::linux_backend
