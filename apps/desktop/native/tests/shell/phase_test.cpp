// The phase the sign-in page reports, the windows it brings forward, and a second start.
#include "shell/phase.hpp"

#include <gtest/gtest.h>

#include "shell/deep_links.hpp"
#include "shell/tray.hpp"
#include "support/shell_app.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using Calls = std::vector<std::string>;

class PhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signed_in_flag.store(false);
    app_.add_window("main", {.visible = false});
    app_.add_window("login", {.visible = false});
    app_.add_window("settings");
    setup_deep_links(app_, {"tolvera"});
    app_.clear_calls();
  }
  void TearDown() override { signed_in_flag.store(false); }
  void phase(std::string text) {
    set_app_phase(app_, std::move(text));
    app_.clear_calls();
    app_.run_pending();
  }
  void second_start(std::vector<std::string> args) {
    on_second_instance(app_, std::move(args), "/");
    app_.run_pending();
  }

  test::TempDir dir_;
  test::ShellApp app_{dir_.path()};
};

TEST_F(PhaseTest, ASecondStartBringsForwardTheWindowOfThePhase) {
  const Calls login = {"hand over 0", "center login", "show login", "focus login"};
  struct Case {
    const char* phase;
    Calls want;
    bool main_visible;
  };
  const Case cases[] = {
      {"ready", {"hand over 0", "show main", "focus main"}, true},
      {"login", login, false},
      {"Ready", login, false},
      {"loading", login, false},
  };
  for (const auto& c : cases) {
    phase(c.phase);
    second_start({"tolvera"});
    EXPECT_EQ(app_.calls(), c.want) << c.phase;
    EXPECT_EQ(app_.window("main")->visible, c.main_visible) << c.phase;
    EXPECT_TRUE(app_.window("login")->visible || c.main_visible) << c.phase;
    app_.clear_calls();
  }
}

TEST_F(PhaseTest, ReportingAPhaseStoresItAndShowsItsWindow) {
  set_app_phase(app_, "onboarding");
  EXPECT_EQ(app_.calls(), (Calls{"hide main", "hide settings", "size 600x720 login", "center login",
                                 "show login", "focus login"}));
  EXPECT_FALSE(signed_in_flag.load());
  app_.clear_calls();
  set_app_phase(app_, "ready");
  EXPECT_TRUE(signed_in_flag.load());
  EXPECT_EQ(app_.calls(), (Calls{"hide login", "show main", "focus main"}));
  {
    Phase& state = app_.state<Phase>();
    MutexLock lock(state.mutex);
    EXPECT_EQ(state.value, "ready");
  }
  app_.clear_calls();
  set_app_phase(app_, "login");
  EXPECT_EQ(app_.calls()[2], "size 420x560 login");
}

TEST_F(PhaseTest, TheTrayFollowsThePhaseOnTheMainThread) {
  ASSERT_TRUE(build_tray(app_));
  set_app_phase(app_, "onboarding");
  app_.run_pending();
  Tray& tray = app_.state<Tray>();
  MutexLock lock(tray.mutex);
  ASSERT_TRUE(tray.state);
  const TrayStatus status = *tray.state->status.lock();
  EXPECT_FALSE(status.ready);
  EXPECT_TRUE(status.signed_in);
}

TEST_F(PhaseTest, ALoneLinkTakesOnlyTheDeepLinkRoad) {
  phase("ready");
  second_start({"tolvera", "tolvera://sala/abcd-efgh"});
  // The facility's event brings the application forward, not the second start itself.
  EXPECT_EQ(app_.calls(), (Calls{"hand over 1", "show main", "focus main"}));
  EXPECT_EQ(app_.events_named("vq://sala-link").size(), 1u);
}

TEST_F(PhaseTest, ALinkAmongOtherArgumentsIsStillQueuedAndTheAppFocused) {
  phase("login");
  second_start({"tolvera", "--minimized", "tolvera://auth/x"});
  EXPECT_EQ(take_deep_links_json(app_), R"(["tolvera://auth/x"])");
  EXPECT_EQ(app_.events_named("vq://deeplink").size(), 1u);
  auto calls = app_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "focus login"), calls.end());
}

}  // namespace
}  // namespace tolvera
