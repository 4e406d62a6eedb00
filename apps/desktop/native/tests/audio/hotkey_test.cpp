// Push-to-talk: key names, the hold and toggle rules with their release tail, the one hook
// thread per process with its failure path, and the real X11 hook under a private Xvfb.
#include "audio/hotkey.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/backends.hpp"
#include "platform/services.hpp"
#include "platform_fake/fake_input_hook.hpp"
#include "platform_fake/fake_services.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using platform::Key;
using Kind = InputEvent::Kind;

std::unique_ptr<platform::fake::FakeEnvironment> environment(
    const std::map<std::string, std::string, std::less<>>& vars) {
  auto env = std::make_unique<platform::fake::FakeEnvironment>();
  for (const auto& [name, value] : vars) env->set(name, value);
  return env;
}

struct NameCase {
  uint32_t keysym;
  uint32_t code;
  std::string name;
};

TEST(KeyNameTest, X11KeysymsGetTheNamesOfTheSettings) {
  const NameCase cases[] = {
      {0x0061, 38, "A"},                  // a: the first level of the A key
      {0x005a, 52, "Z"},                  // Z
      {0x0031, 10, "1"},                  // top-row 1
      {0x0030, 19, "0"},                  // top-row 0
      {0xff7f, 77, "Lock"},               // Num_Lock
      {0xffb1, 87, "Kp1"},                // KP_1
      {0xff9c, 87, "Kp1"},                // KP_End: keypad 1 with Num Lock off
      {0xff9f, 91, "KpDelete"},           // KP_Delete
      {0xff8d, 104, "Enter"},             // KP_Enter
      {0xff0d, 36, "Enter"},              // Return
      {0xfe03, 108, "Alt"},               // ISO_Level3_Shift: AltGr
      {0xffe9, 64, "Alt"},                // Alt_L
      {0xffea, 108, "Alt"},               // Alt_R
      {0xffe3, 37, "Ctrl"},               // Control_L
      {0xffe4, 105, "Ctrl"},              // Control_R
      {0xffe1, 50, "Shift"},              // Shift_L
      {0xffeb, 133, "Win"},               // Super_L
      {0x0020, 65, "Space"},              // space
      {0xff1b, 9, "Esc"},                 // Escape
      {0xff55, 112, "PageUp"},            // Prior
      {0xff52, 111, "Up"},                // Up
      {0xffc9, 76, "F12"},                // F12
      {0x0060, 49, "BackQuote"},          // grave
      {0x003c, 94, "IntlBackslash"},      // less: the extra ISO key
      {0x002e, 60, "Dot"},                // period
      {0xffab, 86, "KpPlus"},             // KP_Add
      {0x1008ff11, 122, "Unknown(122)"},  // XF86AudioLowerVolume
      {0, 135, "Unknown(135)"},           // no keysym at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_name(platform::key_from_x11_keysym(c.keysym), c.code), c.name)
        << std::hex << c.keysym;
  }
}

// A run's push-to-talk on a manual clock, with what it sent to the run recorded.
class PttTest : public ::testing::Test {
 protected:
  PttSender sender() {
    PttSender sender;
    sender.send = [this](const PttState& s) {
      std::lock_guard lock(mutex_);
      sent_.push_back(s);
      return channel_open_;
    };
    sender.warn = [this](const std::string& w) {
      std::lock_guard lock(mutex_);
      warnings_.push_back(w);
    };
    return sender;
  }
  std::shared_ptr<HotkeyState> make_state(std::vector<std::string> combination, PttMode mode,
                                          uint32_t release_ms) {
    return std::make_shared<HotkeyState>(std::move(combination), mode, release_ms, flags_, sender(),
                                         clock_);
  }
  void arm(std::vector<std::string> combination, PttMode mode, uint32_t release_ms) {
    ptt_.arm(make_state(std::move(combination), mode, release_ms));
  }
  void press(Key key, uint32_t code = 1) { ptt_.ptt_key_event({Kind::KeyDown, key, code}); }
  void release(Key key, uint32_t code = 1) { ptt_.ptt_key_event({Kind::KeyUp, key, code}); }
  std::vector<PttState> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  uint64_t now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch())
            .count());
  }
  bool active() const { return flags_->pttActive.load(); }
  uint64_t hold_until() const { return flags_->pttHoldUntilMs.load(); }

  platform::fake::ManualClock clock_;
  CaptureFlagsPtr flags_ = capture_flags_new(false, false, 0);
  std::mutex mutex_;
  std::vector<PttState> sent_;
  std::vector<std::string> warnings_;
  bool channel_open_ = true;
  platform::fake::FakeInputHook hook_;
  PttHook ptt_{hook_};
};

TEST_F(PttTest, ArmingOpensPushToTalkClosedAndTheLastHolderSwitchesItOff) {
  flags_->pttHoldUntilMs = 99;
  flags_->pttActive = true;
  arm({"Ctrl", "Space"}, PttMode::Hold, 400);
  EXPECT_TRUE(flags_->pttEnabled.load());
  EXPECT_FALSE(active());
  EXPECT_EQ(hold_until(), 0u);
  press(Key::ControlLeft);
  press(Key::Space);
  ASSERT_TRUE(active());
  ptt_.disarm();
  EXPECT_FALSE(flags_->pttEnabled.load());
  EXPECT_FALSE(active());
}

TEST_F(PttTest, ARunsStateComesFromItsSettings) {
  struct Case {
    std::string mode;
    uint32_t release_ms;
    PttMode expected_mode;
    uint32_t tail_ms;
  };
  for (const Case& c :
       {Case{"toggle", 60000, PttMode::Toggle, 3000}, Case{"Toggle", 250, PttMode::Hold, 250}}) {
    SCOPED_TRACE(c.mode);
    Settings settings;
    settings.pttKeys = {" Ctrl ", "", "\t", "Space"};
    settings.pttMode = c.mode;
    settings.pttReleaseMs = c.release_ms;
    auto state = hotkey_state_for_run(settings, flags_, sender(), clock_);
    EXPECT_EQ(state->mode(), c.expected_mode);
    EXPECT_EQ(state->tail_ms(), c.tail_ms);
    ptt_.arm(state);
    press(Key::ControlLeft);
    press(Key::Space);  // the two keys left after trimming, and no blank one to wait for
    EXPECT_TRUE(active());
    release(Key::Space);
    release(Key::ControlLeft);
    EXPECT_EQ(active(), c.expected_mode == PttMode::Toggle);
  }
}

TEST_F(PttTest, HoldActivatesWhileTheCombinationIsDownAndKeepsTheTail) {
  arm({"Ctrl", "Space"}, PttMode::Hold, 400);
  press(Key::ControlLeft);
  EXPECT_FALSE(active());
  EXPECT_TRUE(sent().empty());
  press(Key::Space);
  EXPECT_TRUE(active());
  EXPECT_EQ(sent(), (std::vector<PttState>{{true, 400}}));

  clock_.advance(1234ms);
  release(Key::Space);
  EXPECT_FALSE(active());
  EXPECT_EQ(hold_until(), now_ms() + 400);
  EXPECT_EQ(sent().back(), (PttState{false, 400}));

  clock_.advance(200ms);  // within the tail
  press(Key::Space);
  EXPECT_TRUE(active());
  EXPECT_EQ(sent().back(), (PttState{true, 400}));
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(PttTest, ExtraKeysAreAllowedAndSharedNamesCountOnce) {
  arm({"Ctrl", "Space"}, PttMode::Hold, 400);
  press(Key::ControlRight);
  press(Key::ShiftLeft);
  press(Key::Space);
  EXPECT_TRUE(active());

  ptt_.arm(make_state({"Shift"}, PttMode::Hold, 0));
  press(Key::ShiftLeft);
  press(Key::ShiftRight);
  ASSERT_TRUE(active());
  release(Key::ShiftRight);  // both are "Shift": the one name is gone
  EXPECT_FALSE(active());
}

TEST_F(PttTest, ReleasesOfKeysNeverSeenDownChangeNothing) {
  arm({"Ctrl"}, PttMode::Hold, 400);
  release(Key::ControlLeft);
  release(Key::Space);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(hold_until(), 0u);
}

TEST_F(PttTest, ToggleLatchesOnTheFirstPressAndStartsTheTailOnTheSecond) {
  arm({"F8"}, PttMode::Toggle, 1000);
  press(Key::F8);
  EXPECT_TRUE(active());
  release(Key::F8);  // broken while latched: still on, told again
  EXPECT_TRUE(active());
  EXPECT_EQ(hold_until(), 0u);
  EXPECT_EQ(sent(), (std::vector<PttState>{{true, 1000}, {true, 1000}}));

  clock_.advance(5s);
  press(Key::F8);
  EXPECT_FALSE(active());
  EXPECT_EQ(hold_until(), now_ms() + 1000);
  EXPECT_EQ(sent().back(), (PttState{false, 1000}));

  clock_.advance(300ms);
  release(Key::F8);  // broken while not latched: what is left of the tail
  EXPECT_FALSE(active());
  EXPECT_EQ(hold_until(), now_ms() + 700);

  press(Key::F8);  // on again
  release(Key::F8);
  press(Key::F8);  // off: a fresh tail
  clock_.advance(2s);
  release(Key::F8);  // the tail ran out
  EXPECT_FALSE(active());
  EXPECT_EQ(hold_until(), now_ms());
}

TEST_F(PttTest, TailIsCappedAndZeroHoldsUntilTheReleaseInstant) {
  struct Case {
    uint32_t release_ms;
    uint32_t tail_ms;
  };
  for (auto c : {Case{3000, 3000}, Case{0, 0}, Case{290, 290}, Case{60000, 3000}}) {
    SCOPED_TRACE(c.release_ms);
    arm({"Space"}, PttMode::Hold, c.release_ms);
    press(Key::Space);
    clock_.advance(10ms);
    release(Key::Space);
    EXPECT_EQ(sent().back(), (PttState{false, c.tail_ms}));
    EXPECT_EQ(hold_until(), now_ms() + c.tail_ms);
  }
}

TEST_F(PttTest, NothingHappensWithoutAStateAComboOrAKey) {
  press(Key::Space);            // no state installed
  arm({}, PttMode::Hold, 400);  // empty combination
  press(Key::Space);
  release(Key::Space);
  arm({"Space"}, PttMode::Toggle, 400);
  for (auto kind : {Kind::ButtonDown, Kind::ButtonUp}) {
    ptt_.ptt_key_event({kind, Key::Space, 1});
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(active());
  EXPECT_EQ(hold_until(), 0u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PttTest, AClosedChannelStillSwitchesTheMicrophone) {
  channel_open_ = false;
  arm({"Space"}, PttMode::Hold, 400);
  press(Key::Space);
  EXPECT_TRUE(active());
  release(Key::Space);
  EXPECT_FALSE(active());
  EXPECT_EQ(hold_until(), now_ms() + 400);
}

TEST_F(PttTest, OneHookThreadServesEveryRun) {
  std::atomic<int> named{0};
  hook_.on_run([&] {
    if (current_thread_name() == "vq-hotkey") ++named;
  });
  arm({"Space"}, PttMode::Hold, 0);
  ptt_.start_hotkey_thread();
  ASSERT_EQ(ptt_.wait_hook_started(30s), PttHook::HookStatus::Running);
  ASSERT_TRUE(hook_.inject({Kind::KeyDown, Key::Space, 65}));
  EXPECT_TRUE(active());

  arm({"Ctrl"}, PttMode::Hold, 0);  // the next run
  ASSERT_TRUE(hook_.inject({Kind::KeyDown, Key::ControlLeft, 37}));
  EXPECT_TRUE(active());
  EXPECT_EQ(hook_.runs(), 1u);
  EXPECT_EQ(named.load(), 1);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PttTest, AFailedHookIsLoggedOnceEmptiesTheSlotWarnsAndStaysDown) {
  test::LogCapture log;
  hook_.fail_next({platform::InputHookErrorKind::NoDisplay, "keyboard hook: DISPLAY is not set"});
  auto run = make_state({"Space"}, PttMode::Hold, 0);  // the engine record's reference
  ptt_.arm(run);
  ASSERT_EQ(ptt_.wait_hook_started(30s), PttHook::HookStatus::Failed);
  EXPECT_EQ(ptt_.current(), nullptr);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("DISPLAY is not set"), std::string::npos);
  // The run keeps its own reference: its microphone stays withheld.
  EXPECT_TRUE(flags_->pttEnabled.load());
  EXPECT_FALSE(active());

  arm({"Space"}, PttMode::Hold, 0);  // a later run
  ptt_.start_hotkey_thread();
  EXPECT_EQ(hook_.runs(), 1u);
  EXPECT_EQ(warnings().size(), 2u);

  std::vector<test::CapturedRecord> errors;
  for (const auto& r : log.records()) {
    if (r.level == log::Level::Error) errors.push_back(r);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "tolvera_translate_lib::hotkey");
  EXPECT_EQ(errors[0].message, "keyboard hook failed: keyboard hook: DISPLAY is not set");
}

TEST_F(PttTest, AThreadThatCannotStartIsAFailedHookNotAnEnd) {
  test::LogCapture log;
  platform::fake::FakeInputHook hook;
  PttHook ptt(hook,
              [](std::string, std::function<void()>) -> std::expected<NamedThread, std::string> {
                return std::unexpected("Resource temporarily unavailable");
              });
  ptt.arm(make_state({"Space"}, PttMode::Hold, 0));
  EXPECT_EQ(ptt.hook_status(), PttHook::HookStatus::Failed);
  EXPECT_EQ(ptt.current(), nullptr);
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(log.contains(
      "keyboard hook failed: the hotkey thread could not start: Resource temporarily unavailable"));
  EXPECT_EQ(hook.runs(), 0u);
}

TEST(PttLinuxHookTest, WithoutADisplayTheFailurePathRuns) {
  auto hook = platform::linux_input_hook(*environment({}));
  test::LogCapture log;
  PttHook ptt(*hook);
  ptt.start_hotkey_thread();
  ASSERT_EQ(ptt.wait_hook_started(30s), PttHook::HookStatus::Failed);
  EXPECT_TRUE(log.contains("keyboard hook failed: keyboard hook: DISPLAY is not set"));
}

// The whole path on a real X server: keys typed into another application reach push-to-talk
// by name and still reach that application.
TEST(PttLinuxHookTest, KeysOfTheFocusedApplicationReachPushToTalkAndTheApplication) {
  if (test::xdotool_path().empty()) GTEST_SKIP() << "xdotool is not installed";
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  test::KeyWindow window(xvfb.display());
  ASSERT_TRUE(window.ok());

  auto hook = platform::linux_input_hook(*environment({{"DISPLAY", xvfb.display()}}));
  auto flags = capture_flags_new(false, false, 0);
  auto clock = platform::make_system_clock();
  std::mutex mutex;
  std::vector<PttState> sent;
  PttSender sender;
  sender.send = [&](const PttState& s) {
    std::lock_guard lock(mutex);
    sent.push_back(s);
    return true;
  };
  {
    PttHook ptt(*hook);
    ptt.arm(std::make_shared<HotkeyState>(std::vector<std::string>{"Ctrl", "Space"}, PttMode::Hold,
                                          400, flags, sender, *clock));
    ASSERT_EQ(ptt.wait_hook_started(30s), PttHook::HookStatus::Running);

    ASSERT_TRUE(test::xdotool(xvfb.display(), {"keydown", "ctrl", "keydown", "space"}));
    EXPECT_TRUE(window.wait_key_press("space", 30s));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!flags->pttActive.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(flags->pttActive.load());
    test::xdotool(xvfb.display(), {"keyup", "space", "keyup", "ctrl"});
  }
  std::lock_guard lock(mutex);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), (PttState{true, 400}));
}

}  // namespace
}  // namespace tolvera
