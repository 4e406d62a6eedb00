// Call detection, ducking of the calling application, the original voice under the
// translation, the microphone mute and the agent view, through the real dispatcher.

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/app_volume.hpp"
#include "audio/player.hpp"
#include "shell/commands_fixture.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Threads of this process named `name`.
size_t threads_named(std::string_view name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

template <class F>
bool eventually(F condition) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class CallCommands : public test::CommandsTest {
 protected:
  void TearDown() override {
    if (auto duck = app().try_state<DuckState>()) {
      duck->stop.store(true);
      EXPECT_TRUE(eventually([&] { return !duck->running.load(); }));
    }
    CommandsTest::TearDown();
  }
  DuckState& duck() { return app().state<DuckState>(); }
  std::string target() {
    MutexLock lock(duck().targetMutex);
    return duck().target;
  }
  DuckRequest provider_answer() {
    DuckSourcePtr source;
    {
      MutexLock lock(duck().sourceMutex);
      source = duck().source;
    }
    return source ? (*source)() : DuckRequest{};
  }
};

TEST_F(CallCommands, DuckTargetTakesUsableKeysAndOneWorker) {
  const std::string longest(300, 'k');
  for (const std::string& unusable : {std::string("   "), std::string(301, 'k')}) {
    duck().stop.store(false);
    ok("set_call_duck", json{{"key", unusable}}.dump());
    EXPECT_TRUE(duck().stop.load()) << "as null with nothing running: the volume goes back";
    EXPECT_EQ(target(), "");
    EXPECT_FALSE(duck().running.load());
  }

  // A run whose playback is quiet keeps the worker waiting for speech.
  start_bare_run();
  duck().oneToOne.store(true);
  const uint64_t generation = duck().generation.load();
  ok("set_call_duck", json{{"key", longest}}.dump());
  ok("set_call_duck", R"({"key":"exe:zoom"})");
  EXPECT_EQ(target(), "exe:zoom");
  EXPECT_FALSE(duck().oneToOne.load());
  EXPECT_FALSE(duck().stop.load());
  EXPECT_EQ(duck().generation.load(), generation + 2);
  ASSERT_TRUE(eventually([] { return threads_named("vq-duck") >= 1; }));
  EXPECT_EQ(threads_named("vq-duck"), 1u);

  end_bare_run();
  ok("set_call_duck", R"({"key":null})");
  EXPECT_TRUE(duck().stop.load());
  EXPECT_TRUE(eventually([&] { return !duck().running.load(); }));
  EXPECT_EQ(target(), "exe:zoom") << "the target stays for the next worker";
}

TEST_F(CallCommands, DuckProviderFollowsTheRunsPlayback) {
  ok("set_call_duck", R"({"key":"exe:zoom"})");
  EXPECT_EQ(provider_answer().kind, DuckRequest::Kind::None) << "nothing runs";
  start_bare_run();
  EXPECT_EQ(provider_answer().kind, DuckRequest::Kind::Inactive);
  const std::vector<int16_t> speech(160, 1000);
  of_run([&](Engine& run) {
    playback_queue_append(*run.inQueue, speech);
    return 0;
  });
  DuckRequest busy = provider_answer();
  EXPECT_EQ(busy.kind, DuckRequest::Kind::Active);
  EXPECT_EQ(busy.level, 0.25f);
  of_run([](Engine& run) {
    playback_queue_clear(*run.inQueue);
    return 0;
  });
  EXPECT_EQ(provider_answer().kind, DuckRequest::Kind::Inactive);
}

TEST_F(CallCommands, OriginalModeLevel) {
  struct Case {
    bool hear;
    bool bed;
    float bedLevel;
    float captionLevel;
    double level;
  };
  const Case cases[] = {
      {false, true, 0.333f, 1.0f, 0.33},
      {false, true, 7.0f, 1.0f, 1.0},
      {false, false, 0.5f, 0.5f, 0.0},
      {true, true, 0.5f, 0.806f, 0.81},
  };
  for (const Case& c : cases) {
    Settings s = stored();
    s.hearOriginal = c.hear;
    s.originalBed = c.bed;
    s.originalBedLevel = c.bedLevel;
    s.captionLevel = c.captionLevel;
    ASSERT_TRUE(settings_save(app(), s));
    json mode = ok("get_original_mode");
    EXPECT_NEAR(mode["level"].get<double>(), c.level, 1e-6) << mode;
  }
  auto text = call("get_original_mode");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"hearOriginal":true,"originalBed":true,"originalBedLevel":)"))
      << *text;
}

TEST_F(CallCommands, SetOriginalModeKeepsUnsentLevelsAndReachesTheRun) {
  Settings s = stored();
  s.originalBedLevel = 0.4f;
  ASSERT_TRUE(settings_save(app(), s));
  start_bare_run();
  of_run([](Engine& run) {
    run.lowerOriginal = true;
    return 0;
  });
  app().clear_events();

  json mode = ok("set_original_mode",
                 R"({"hearOriginal":false,"originalBed":true,"originalBedLevel":null})");
  EXPECT_NEAR(mode["originalBedLevel"].get<double>(), 0.4, 1e-6);
  EXPECT_NEAR(mode["level"].get<double>(), 0.4, 1e-6);
  EXPECT_EQ(stored().originalBedLevel, 0.4f);
  EXPECT_EQ(record()->originalLevel.load(), 0.4f);
  EXPECT_EQ(app().events_named("vq://settings").size(), 1u);

  mode = ok("set_original_mode", R"({"hearOriginal":true,"originalBed":false,"captionLevel":0.5})");
  EXPECT_EQ(stored().captionLevel, 0.5f);
  EXPECT_EQ(record()->originalLevel.load(), 0.5f);
  EXPECT_TRUE(of_run([](Engine& run) { return run.inQueue->closed.load(); }))
      << "the other person's translation is not played while the original is heard";
}

TEST_F(CallCommands, MicrophoneMuteNeedsARun) {
  EXPECT_EQ(err("set_mic_muted", R"({"muted":true})"), "not_running");
  start_bare_run();
  app().clear_events();
  EXPECT_EQ(call("set_mic_muted", R"({"muted":true})"), "true");
  EXPECT_TRUE(of_run([](Engine& run) { return run.micFlags->muted.load(); }));
  auto states = app().events_named("vq://state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(json::parse(states[0].payload_json)["micMuted"], true);
  EXPECT_EQ(call("set_mic_muted", R"({"muted":false})"), "false");
}

TEST_F(CallCommands, AgentViewRefusals) {
  EXPECT_EQ(err("set_agent_view", R"({"enabled":false,"everyS":7})"), "invalid_interval");
  EXPECT_EQ(err("set_agent_view", R"({"enabled":true,"everyS":20})"), "not_in_sala");
  json status = ok("set_agent_view", R"({"enabled":false,"everyS":20})");
  EXPECT_EQ(status["status"], "idle");
}

// A sound server whose session list breaks the search thread.
class ThrowingSessions final : public platform::AudioSessions {
 public:
  std::expected<std::vector<platform::AudioSession>, platform::SessionsError> render_sessions()
      override {
    throw std::runtime_error("broken session list");
  }
  std::expected<std::vector<platform::AudioSession>, platform::SessionsError> capture_sessions()
      override {
    return std::vector<platform::AudioSession>{};
  }
  bool process_loopback_supported(platform::ProcessLoopbackMode) const override { return false; }
  std::expected<std::unique_ptr<platform::AudioStream>, platform::SessionsError>
  open_process_loopback(uint32_t, platform::ProcessLoopbackMode, platform::InputCallback,
                        platform::StreamErrorCallback) override {
    return std::unexpected(platform::SessionsError{});
  }
  std::expected<std::vector<platform::MicrophoneUseRecord>, platform::SessionsError>
  microphone_use() override {
    return std::vector<platform::MicrophoneUseRecord>{};
  }
};

TEST_F(CallCommands, CallDetectAnswersTheCallOrNullOrThePanic) {
  EXPECT_EQ(call("call_detect"), "null");
  fake_.processes().add(41, "/opt/zoom/zoom");
  fake_.audio_sessions().render.push_back(
      platform::fake::FakeAudioSessions::session(41, "/opt/zoom/zoom", "Speakers", true));
  EXPECT_EQ(call("call_detect"),
            R"({"key":"exe:zoom","playing":true,"onSpeaker":false,"micWrong":false,)"
            R"("speakerWrong":false})");

  platform::ServiceParts parts = fake_.parts();
  parts.audio_sessions = std::make_shared<ThrowingSessions>();
  platform::fake::FakeApplication broken(
      make_app_builder(std::make_shared<platform::Services>(parts)));
  test::LogCapture logs;
  EXPECT_EQ(call_on(broken.handle(), "call_detect", "{}"),
            std::unexpected(std::string("call_detect panicked")));
}

}  // namespace
}  // namespace tolvera
