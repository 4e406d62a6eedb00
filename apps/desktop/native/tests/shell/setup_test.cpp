// The set-up hook: its steps in order, the settings window on request, the call shortcut
// taken by another program, a tray that cannot be built, the automatic start, and the camera
// preferences it reads.
#include "shell/setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "engine/runtime_override.hpp"
#include "settings/store.hpp"
#include "shell/call_shortcut.hpp"
#include "shell/camera_prefs.hpp"
#include "shell/phase.hpp"
#include "shell/tray.hpp"
#include "support/shell_app.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.add_window("main");
    app_.add_window("settings", {.visible = false});
    auto& next = app_.state<SetupNeighbours>();
    // The setup leaves its threads detached: what they count outlives the test.
    next.bar_hit_thread = [runs = runs_](platform::App&) { ++runs->bar_hit; };
    next.dock_thread = [runs = runs_](platform::App&) { ++runs->dock; };
    next.theme_watch = [runs = runs_](platform::App&) { ++runs->theme; };
    next.place_bar_window = [this](platform::App&, const Settings&) { app_.note("place island"); };
    next.show_settings_window = [this](platform::App&) { app_.note("show settings window"); };
    next.start_at_login = [this](bool on) -> std::expected<void, std::string> {
      if (login_error_) return std::unexpected(*login_error_);
      at_login_ = on;
      return {};
    };
  }
  void TearDown() override { bar_hit_started.store(false); }

  test::TempDir dir_;
  test::ShellApp app_{dir_.path()};
  struct Runs {
    std::atomic<int> bar_hit{0};
    std::atomic<int> dock{0};
    std::atomic<int> theme{0};
  };
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  std::optional<bool> at_login_;  // the desktop's login entry: none, off or on
  std::optional<std::string> login_error_;
};

TEST_F(SetupTest, RunsItsStepsInOrder) {
  bar_hit_started.store(false);
  app_.fake().env().set("VQ_OPEN_SETTINGS", "1");
  test::LogCapture log;
  ASSERT_TRUE(app_setup(app_));
  EXPECT_EQ(app_.calls(),
            (Calls{"shortcut Ctrl+Alt+L", "register tolvera", "listen deep-link://new-url",
                   "start links", "place island", "hide main", "show settings window"}));
  EXPECT_TRUE(
      eventually([&] { return runs_->bar_hit == 1 && runs_->dock == 1 && runs_->theme == 1; }));
  EXPECT_TRUE(call_shortcut_registered.load());
  auto records = log.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front().message, "setup: start");
  EXPECT_TRUE(
      log.contains("[vcam] init: enabled false, source camera, camera id none, supported false"));
  EXPECT_EQ(records.back().message, "setup: done");
  {
    Tray& tray = app_.state<Tray>();
    MutexLock lock(tray.mutex);
    ASSERT_TRUE(tray.state);
    EXPECT_FALSE(tray.state->status.lock()->signed_in);
  }
  // The engine now reaches the tray through its notifier.
  auto record = app_.state<EngSlot>().existing();
  ASSERT_TRUE(record);
  EXPECT_TRUE(*record->tray.lock());
  // "bar-hit" runs once per process.
  ASSERT_TRUE(app_setup(app_));
  EXPECT_TRUE(eventually([&] { return runs_->dock == 2; }));
  EXPECT_EQ(runs_->bar_hit, 1);
}

TEST_F(SetupTest, OpensTheSettingsWindowOnlyForExactlyOne) {
  for (const char* value : {"true", "1 ", " 1", "0", ""}) {
    app_.fake().env().set("VQ_OPEN_SETTINGS", value);
    app_.clear_calls();
    ASSERT_TRUE(app_setup(app_));
    auto calls = app_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "show settings window"), 0) << value;
  }
}

TEST_F(SetupTest, ATakenShortcutWarnsAndDropsTheAccelerator) {
  app_.shortcut_error = "grab refused";
  test::LogCapture log;
  ASSERT_TRUE(app_setup(app_));
  EXPECT_TRUE(
      log.contains("[phone] Ctrl+Alt+L is taken by another app (grab refused); the "
                   "shortcut works only inside the island"));
  EXPECT_FALSE(call_shortcut_registered.load());
  ASSERT_TRUE(app_.fake().tray().icon());
  EXPECT_EQ(app_.fake().tray().icon()->item("call")->accelerator, "");
}

// What a press of the grabbed shortcut does: the island comes up, and a signed-in user gets
// the call panel; releases and other shortcuts do nothing.
TEST_F(SetupTest, TheCallShortcutPressedOpensTheCallPanel) {
  signed_in_flag.store(true);
  call_shortcut_handler(app_, "Ctrl+Alt+L", false);
  call_shortcut_handler(app_, "Ctrl+Alt+K", true);
  EXPECT_TRUE(app_.calls().empty());
  EXPECT_TRUE(app_.events_named("vq://phone-open").empty());
  call_shortcut_handler(app_, "Ctrl+Alt+L", true);
  auto calls = app_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show main"), calls.end());
  EXPECT_EQ(app_.events_named("vq://phone-open").size(), 1u);
  signed_in_flag.store(false);
}

TEST_F(SetupTest, ATrayThatCannotBeBuiltEndsTheSetupBeforeTheRest) {
  app_.state<SetupNeighbours>().build_tray =
      [](platform::App&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no menu"));
  };
  auto done = app_setup(app_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no menu");
  EXPECT_TRUE(app_.calls().empty());  // no shortcut, deep links or island
}

TEST_F(SetupTest, StartWithTheComputerIsHandedToTheDesktopAndAnyOtherLaunchStartsNoTranslation) {
  ASSERT_TRUE(app_setup(app_));
  EXPECT_EQ(at_login_, false);
  Settings settings = settings_load(app_);
  settings.autostart = true;
  ASSERT_TRUE(settings_save(app_, settings));
  ASSERT_TRUE(app_setup(app_));
  EXPECT_EQ(at_login_, true);
  app_.fake().advance(10s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app_.events_named("vq://log").empty());
  test::LogCapture log;
  login_error_ = "read-only folder";
  ASSERT_TRUE(app_setup(app_));
  EXPECT_TRUE(log.contains("start with the computer: read-only folder"));
}

TEST_F(SetupTest, TheStartAtSignInStartsATranslationOnlyWhenAskedAndAfterItsDelay) {
  started_at_login_flag.store(true);
  Settings settings = settings_load(app_);
  settings.autostart = true;
  ASSERT_TRUE(settings_save(app_, settings));
  // A server is known (here from the environment, so that no ticket is asked of the network):
  // the start goes at its delay.
  app_.fake().env().set("VQ_SERVER_URL", "ws://127.0.0.1:9");
  ASSERT_TRUE(app_setup(app_));
  started_at_login_flag.store(false);
  app_.fake().advance(700ms);
  EXPECT_TRUE(app_.events_named("vq://log").empty());
  app_.fake().advance(100ms);
  ASSERT_TRUE(eventually([&] { return !app_.events_named("vq://log").empty(); }));
  EXPECT_NE(app_.events_named("vq://log")[0].payload_json.find("não foi possível ligar ao abrir: "),
            std::string::npos);
  // The island shows it as it shows a failed "Ligar".
  EXPECT_NE(get_state_blocking(app_).error.find("supervisor"), std::string::npos)
      << get_state_blocking(app_).error;
}

TEST(CameraPrefs, ReadsTheFileOrFallsBackToTheDefaults) {
  const CameraPrefs defaults;
  struct Case {
    const char* text;
    CameraPrefs want;
  };
  const Case cases[] = {
      {R"({"enabled": true})", {true, "camera", std::nullopt}},
      {R"( {"source":"bank_avatar","cameraId":"v4l:0","x":[1]} )", {false, "bank_avatar", "v4l:0"}},
      {R"({"cameraId":null})", defaults},
      {R"([true,"own_avatar",null])", {true, "own_avatar", std::nullopt}},
      {R"([true])", {true, "camera", std::nullopt}},
      {R"([true,"own_avatar",null,1])", defaults},
      {R"({"source":"webcam"})", defaults},
      {R"({"enabled":true,"enabled":true})", defaults},
      {R"({"enabled":"yes"})", defaults},
      {R"({"enabled":true} x)", defaults},
      {R"({"enabled":tr)", defaults},
      {"7", defaults},
      {"\xEF\xBB\xBF{\"enabled\": true}", defaults},
      {R"({"enabled":true,"source":"Camera"})", defaults},
      {R"({"cameraId":""})", {false, "camera", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_camera_prefs(c.text), c.want) << c.text;
  EXPECT_EQ(load_camera_prefs(std::nullopt), defaults);
}

}  // namespace
}  // namespace tolvera
