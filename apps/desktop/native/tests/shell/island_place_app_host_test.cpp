// Where the island sits in the built program on a private desktop run by a window manager: hidden
// and shown again, it comes back where it was (the manager would place it anew).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "shell/host_rig.hpp"

namespace tolvera {
namespace {

using namespace host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOpenbox = "/usr/bin/openbox";

// The island's top centre: it grows and shrinks about that point.
std::pair<int64_t, int64_t> pin(const platform::ScreenRect& r) {
  return {r.left + r.width() / 2, r.top};
}

std::string where(const std::optional<platform::ScreenRect>& r) {
  return r ? fmt::format("({}, {}) {}x{}", r->left, r->top, r->width(), r->height())
           : std::string("?");
}

TEST(IslandPlaceHost, UnderAWindowManagerAHiddenIslandComesBackWhereItWas) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(kOpenbox)) GTEST_SKIP() << "openbox is not installed";
  test::ExecOptions wm;
  wm.env["DISPLAY"] = rig.display();
  wm.env["HOME"] = rig.home().string();
  const int openbox = test::start_program(kOpenbox, {"--sm-disable"}, wm);
  ASSERT_GT(openbox, 0);
  struct Stop {
    int pid;
    ~Stop() { (void)test::stop_program(pid, SIGTERM); }
  } stop{openbox};
  // The manager announces itself on the root window once it runs.
  ASSERT_TRUE(wait_for([&] {
    auto r = test::run_program("/usr/bin/xprop",
                               {"-display", rig.display(), "-root", "_NET_SUPPORTING_WM_CHECK"});
    return r.exited && r.exit_code == 0 && r.out.find("window id") != std::string::npos;
  })) << "openbox did not start";

  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");
  ASSERT_EQ(rig.sign_in("place@example.com"), "");
  std::optional<platform::TopLevelWindow> island = rig.shown(Shown::Island);
  ASSERT_TRUE(island) << rig.what_happened();
  std::optional<platform::ScreenRect> first;
  // Settled: two reads a second apart agree.
  ASSERT_TRUE(wait_for([&] {
    auto a = rig.geometry(*island);
    std::this_thread::sleep_for(1s);
    first = rig.geometry(*island);
    return a && first && *a == *first;
  }));
  keep_picture(rig.capture(*island), "place-island");

  // Hidden with Escape and shown again by a second start (as the desktop's launcher does),
  // three times: the same place each time.
  for (int round = 1; round <= 3; ++round) {
    // A key that lands while the page still settles after showing is not taken: sent again.
    bool hidden = false;
    for (int attempt = 0; attempt < 4 && !hidden; ++attempt) {
      ASSERT_TRUE(rig.keys(*island, {"Escape"})) << "round " << round;
      hidden = wait_for([&] { return !rig.shown(Shown::Island); }, 5s);
    }
    ASSERT_TRUE(hidden) << "round " << round << ": Escape did not hide the island";
    const test::ChildResult again = rig.start_again(backend, {});
    ASSERT_TRUE(again.exited && again.exit_code == 0) << again.err;
    std::optional<platform::ScreenRect> now;
    EXPECT_TRUE(wait_for(
        [&] {
          island = rig.shown(Shown::Island);
          now = island ? rig.geometry(*island) : std::nullopt;
          return now && pin(*now) == pin(*first);
        },
        20s))
        << "round " << round << ": shown at " << where(now) << ", was at " << where(first);
  }
  ASSERT_TRUE(island);
  keep_picture(rig.capture(*island), "place-island-again");
}

}  // namespace
}  // namespace tolvera
