// The X11 key and button observer: why it refuses to install, what it reports from a private
// Xvfb, and that stopping it or losing the display ends it without ending the process.
#include "platform/input_hook.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/backends.hpp"
#include "platform/services.hpp"
#include "platform_fake/fake_services.hpp"
#include "support/xvfb.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using platform::InputHookError;
using platform::InputHookErrorKind;
using platform::Key;
using Kind = InputEvent::Kind;

std::unique_ptr<platform::fake::FakeEnvironment> environment(
    const std::map<std::string, std::string, std::less<>>& vars) {
  auto env = std::make_unique<platform::fake::FakeEnvironment>();
  for (const auto& [name, value] : vars) env->set(name, value);
  return env;
}

class Recorder final : public platform::InputListener {
 public:
  void installed() override {
    std::lock_guard lock(mutex_);
    installed_ = true;
    changed_.notify_all();
  }
  void on_input(const InputEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  bool wait_installed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return installed_; });
  }
  // Waits for an event matching `match`.
  template <class Match>
  std::optional<InputEvent> wait_for(Match match) {
    std::unique_lock lock(mutex_);
    std::optional<InputEvent> found;
    changed_.wait_for(lock, 30s, [&] {
      for (const auto& e : events_) {
        if (match(e)) found = e;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool installed_ = false;
  std::vector<InputEvent> events_;
};

TEST(X11InputHookTest, RefusesWithoutAnObservableDisplay) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    InputHookErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {{}, InputHookErrorKind::NoDisplay, "keyboard hook: DISPLAY is not set"},
      {{{"DISPLAY", ""}}, InputHookErrorKind::NoDisplay, "keyboard hook: DISPLAY is not set"},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       InputHookErrorKind::Unsupported,
       "keyboard hook: a Wayland session does not let one application observe the keys of "
       "others"},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}},
       InputHookErrorKind::Unsupported,
       "keyboard hook: a Wayland session does not let one application observe the keys of "
       "others"},
      {{{"DISPLAY", ":65000"}},
       InputHookErrorKind::NoDisplay,
       "keyboard hook: cannot open X display \":65000\""},
  };
  for (const auto& c : cases) {
    auto hook = platform::linux_input_hook(*environment(c.env));
    Recorder recorder;
    auto result = hook->run(recorder);
    ASSERT_FALSE(result) << c.text;
    EXPECT_TRUE(result.error().text.starts_with("keyboard hook: "));
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().text, c.text);
  }
}

class X11InputHookXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::xdotool_path().empty()) GTEST_SKIP() << "xdotool is not installed";
    if (!xvfb_.ok()) GTEST_SKIP() << "no private X server: " << xvfb_.error();
    hook_ = platform::linux_input_hook(*environment({{"DISPLAY", xvfb_.display()}}));
  }
  void TearDown() override {
    if (hook_) hook_->stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    thread_ = std::thread([this] { result_ = hook_->run(recorder_); });
    ASSERT_TRUE(recorder_.wait_installed());
  }
  std::expected<void, InputHookError> finish() {
    thread_.join();
    return result_;
  }

  test::Xvfb xvfb_;
  std::shared_ptr<platform::InputHook> hook_;
  Recorder recorder_;
  std::thread thread_;
  std::expected<void, InputHookError> result_;
};

TEST_F(X11InputHookXvfbTest, ReportsKeysByIdentityAndMouseButtons) {
  start();
  ASSERT_TRUE(test::xdotool(xvfb_.display(), {"key", "KP_End", "a", "Control_R"}));
  ASSERT_TRUE(test::xdotool(xvfb_.display(), {"click", "3"}));
  for (Key key : {Key::Kp1, Key::KeyA, Key::ControlRight}) {
    for (Kind kind : {Kind::KeyDown, Kind::KeyUp}) {
      EXPECT_TRUE(recorder_.wait_for([&](const InputEvent& e) {
        return e.kind == kind && e.key == key && e.code != 0;
      })) << static_cast<int>(key);
    }
  }
  for (Kind kind : {Kind::ButtonDown, Kind::ButtonUp}) {
    EXPECT_TRUE(
        recorder_.wait_for([&](const InputEvent& e) { return e.kind == kind && e.code == 3; }));
  }
  hook_->stop();
  EXPECT_TRUE(finish());
  // A stopped hook stays stopped.
  EXPECT_TRUE(hook_->run(recorder_));
}

TEST_F(X11InputHookXvfbTest, ALostDisplayEndsTheHookNotTheProcess) {
  start();
  xvfb_.kill();
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, InputHookErrorKind::Lost);
}

}  // namespace
}  // namespace tolvera
