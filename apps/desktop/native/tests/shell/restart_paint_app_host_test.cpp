// The built program started again and again with one signed-in profile on one private desktop,
// as a user who opens the settings at start and dismisses them with Escape: every start draws
// its page, and the Escape leaves no key held on the display for the next start.
#include <gtest/gtest.h>

#include "shell/host_rig.hpp"

namespace tolvera {
namespace {

using namespace host;

// The settings window as laid out at start.
constexpr int64_t kSettingsWidth = 780;
constexpr int64_t kSettingsHeight = 640;

// Drawn: a page has painted over the flat colour a window shows before it does.
bool drawn(const platform::Pixels& p) {
  if (p.bgrx.size() < 4) return false;
  size_t apart = 0;
  for (size_t i = 0; i + 3 < p.bgrx.size(); i += 4)
    if (!std::equal(p.bgrx.begin() + i, p.bgrx.begin() + i + 3, p.bgrx.begin())) ++apart;
  return apart > p.bgrx.size() / 4 / 100;
}

// The rig's keys as the pages meet them at their quickest: the window goes away on the press.
TEST(RestartHost, AKeyThatHidesItsWindowIsReleasedOnTheDisplay) {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  if (test::xdotool_path().empty()) GTEST_SKIP() << "xdotool is not installed";
  test::HidingWindow window(xvfb.display());
  ASSERT_TRUE(window.ok());
  platform::TopLevelWindow target;
  target.id = platform::WindowId{window.id()};
  EXPECT_TRUE(send_keys(xvfb.display(), target, {"Escape"}));
  // The window's own thread reads the press: soon, not necessarily before the release.
  EXPECT_TRUE(wait_for([&] { return window.hidden(); }, 10s))
      << "the press never reached the window";
  EXPECT_TRUE(test::held_keys(xvfb.display()).empty()) << "Escape is still held down";
}

TEST(RestartHost, EveryStartOfOneProfileDrawsItsSettingsPageAndEscapeLeavesNoKeyDown) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");
  ASSERT_EQ(rig.sign_in(kEmail), "");
  (void)rig.stop_app();
  rig.set_app_env("VQ_OPEN_SETTINGS", "1");

  // A key left down shows from the next start on: the held Escape repeats into it.
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    rig.start_app(backend);
    std::optional<platform::TopLevelWindow> settings;
    ASSERT_TRUE(wait_for([&] {
      return (settings = rig.shown_sized(kSettingsWidth, kSettingsHeight)).has_value();
    })) << rig.what_happened();
    std::optional<platform::Pixels> px;
    EXPECT_TRUE(wait_for([&] {
      px = rig.capture(*settings);
      return px && drawn(*px);
    })) << "the settings page never drew";
    keep_picture(px, "settings-start-" + std::to_string(start));
    // A key sent as the window takes the focus can be lost: pressed again until it hides.
    EXPECT_TRUE(wait_for([&] {
      (void)rig.keys(*settings, {"Escape"});
      return wait_for([&] { return !rig.capture(*settings).has_value(); }, 1s);
    })) << "Escape did not hide the settings window";
    EXPECT_TRUE(wait_for([&] { return test::held_keys(rig.display()).empty(); }, 5s))
        << "a key is still held down";
    (void)rig.stop_app();
  }
}

}  // namespace
}  // namespace tolvera
