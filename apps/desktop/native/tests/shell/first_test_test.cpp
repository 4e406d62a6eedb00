// The first-sentence test's commands through the real dispatcher, with bare runs standing in
// for translations and the watchdog in virtual time; the run's settings and ticket as a table.
#include "shell/first_test.hpp"

#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "engine/stop.hpp"
#include "shell/phase.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::AudioDirection;

TEST(FirstTestPlan, ForcesTheTestsSwitchesAndAsksAFreshFirstTestTicket) {
  StartInputs in;
  in.settings.voiceMode = "original";
  in.settings.activation = "ptt";
  in.settings.monitor = {.enabled = false, .volume = 0.3f, .ear = "left"};
  in.settings.translateOut = false;
  in.settings.translateIn = true;
  in.settings.myLang = "pt";
  in.settings.serverUrl = "wss://kept.example.net";
  in.runtime.signed_in = true;
  in.runtime.token = "tok";

  const FirstTestPlan plan = first_test_plan(in, "https://web.example.net", nullptr);
  const Settings& s = plan.settings;
  EXPECT_EQ(s.voiceMode, "translated");
  EXPECT_EQ(s.activation, "always");
  EXPECT_EQ(s.monitor.ear, "both");
  EXPECT_EQ(s.monitor.volume, 1.0f);
  EXPECT_TRUE(s.monitor.enabled);
  EXPECT_TRUE(s.translateOut);
  EXPECT_FALSE(s.translateIn);
  EXPECT_TRUE(s.firstTest);
  // Everything else is the ordinary start's.
  EXPECT_EQ(s.myLang, "pt");
  EXPECT_EQ(s.serverUrl, "wss://kept.example.net");
  ASSERT_TRUE(plan.ticket);
  EXPECT_EQ(plan.ticket->purpose, "first_test");
  EXPECT_TRUE(plan.ticket->fresh);
  EXPECT_EQ(plan.ticket->webBase, "https://web.example.net");

  // No ticket where an ordinary start would ask none: the settings' server is used.
  struct Case {
    bool signedIn;
    std::string token;
    bool fromEnv;
    bool forced;
  };
  for (const Case& c : {Case{false, "tok", false, false}, Case{true, " fake-badge ", false, false},
                        Case{true, "  ", false, false}, Case{true, "tok", true, false},
                        Case{true, "tok", false, true}}) {
    in.runtime.signed_in = c.signedIn;
    in.runtime.token = c.token;
    in.serverFromEnv = c.fromEnv;
    in.forced = c.forced;
    EXPECT_FALSE(first_test_plan(in, "https://web.example.net", nullptr).ticket)
        << c.signedIn << " '" << c.token << "' " << c.fromEnv << c.forced;
  }
}

class FirstTestCommands : public test::CommandsTest {
 protected:
  void SetUp() override {
    test::CommandsTest::SetUp();
    auto& audio = fake_.audio();
    audio.add_endpoint(AudioDirection::Output, {.id = "spk", .name = "Speakers"});
    audio.set_default(AudioDirection::Output, "spk");
  }
  // A stop publishes its end from a worker; the application must outlive it.
  void TearDown() override {
    EXPECT_TRUE(engine_wait_stopped(*record(), 30s));
    test::CommandsTest::TearDown();
  }

  void set_phase(std::string value) {
    Phase& phase = app().state<Phase>();
    MutexLock lock(phase.mutex);
    phase.value = std::move(value);
  }
  // A bare run as the test's own start leaves it: the mark set, the watchdog armed.
  void start_test_run() {
    start_bare_run();
    record()->firstTest.store(true);
    start_first_test_watch(app(), kFirstTestStartLimit);
  }
  bool running() { return engine_is_running(*record()); }
  void advance(std::chrono::milliseconds d) { fake_.advance(d); }
  void record_voice(size_t samples) {
    auto recording = record()->firstTestRecording;
    MutexLock lock(recording->mutex);
    recording->samples.assign(samples, 1000);
  }
  void queue_monitor(size_t samples) {
    of_run([&](Engine& run) {
      playback_queue_append(*run.monitorQueue, std::vector<int16_t>(samples, 500));
      return 0;
    });
  }
  void drain_monitor() {
    of_run([](Engine& run) {
      playback_queue_clear(*run.monitorQueue);
      return 0;
    });
  }
  FirstTestWatch& watch() { return app().state<FirstTestWatch>(); }
};

TEST_F(FirstTestCommands, OutsideOnboardingTheStartIsRefusedAndARunningTranslationKept) {
  start_bare_run();
  for (const char* phase : {"ready", "login", "loading", "Onboarding", "onboarding "}) {
    set_phase(phase);
    EXPECT_EQ(err("first_test_start"), "not_in_setup") << phase;
    EXPECT_TRUE(running()) << phase;
  }
  EXPECT_FALSE(watch().pending());
}

TEST_F(FirstTestCommands, InOnboardingARunningTranslationIsStoppedFirstAndAFailedStartArmsNothing) {
  start_bare_run();
  set_phase("onboarding");
  // The stored settings name no server and nobody is signed in: the engine refuses.
  const std::string error = err("first_test_start");
  EXPECT_TRUE(error.starts_with("informe a URL do servidor")) << error;
  EXPECT_FALSE(running());
  EXPECT_FALSE(watch().pending());
}

TEST_F(FirstTestCommands, TheRunEnds55SecondsAfterTheStartUnlessListeningMovesIt) {
  start_test_run();
  advance(54900ms);
  EXPECT_TRUE(running());
  advance(200ms);
  EXPECT_FALSE(running());

  // Listening at 40 s: the start's watch does nothing, the run ends at 70 s.
  start_test_run();
  advance(40s);
  EXPECT_EQ(call("first_test_listening"), "null");
  advance(29900ms);
  EXPECT_TRUE(running()) << "the start's watch stopped the run";
  advance(200ms);
  EXPECT_FALSE(running());
}

TEST_F(FirstTestCommands, ASentenceStillPlayingMayFinishForAtMostTenSeconds) {
  start_test_run();
  queue_monitor(16000);
  advance(55s + 3s);
  EXPECT_TRUE(running()) << "stopped while the sentence played";
  drain_monitor();
  advance(250ms);
  EXPECT_FALSE(running());

  start_test_run();
  queue_monitor(16000);
  advance(55s + 9800ms);
  EXPECT_TRUE(running());
  advance(400ms);
  EXPECT_FALSE(running()) << "the voice kept the run past its grace";
}

TEST_F(FirstTestCommands, RepeatedListeningLeavesOneWatchAndStopCancelsIt) {
  start_test_run();
  const size_t armed = fake_.timers().armed();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("first_test_listening"), "null");
  EXPECT_EQ(fake_.timers().armed(), armed);
  EXPECT_TRUE(watch().pending());

  EXPECT_EQ(call("first_test_stop"), "null");
  EXPECT_FALSE(running());
  EXPECT_FALSE(watch().pending());

  // No watch from before the stop ends the next run.
  start_bare_run();
  record()->firstTest.store(true);
  advance(120s);
  EXPECT_TRUE(running());
}

TEST_F(FirstTestCommands, AnOrdinaryTranslationIsNeitherWatchedNorStopped) {
  start_bare_run();  // the mark is clear
  EXPECT_EQ(call("first_test_listening"), "null");
  EXPECT_FALSE(watch().pending());
  EXPECT_EQ(call("first_test_stop"), "null");
  EXPECT_TRUE(running());
  EXPECT_EQ(ok("first_test_status"),
            nlohmann::json::parse(R"({"active":false,"playing":false,"voiceS":0})"));

  // A watch armed for a test run that an ordinary start replaced leaves the new run alone.
  start_test_run();
  record()->firstTest.store(false);
  advance(120s);
  EXPECT_TRUE(running());
}

TEST_F(FirstTestCommands, StatusAndReplayFollowTheRecording) {
  EXPECT_EQ(*call("first_test_status"), R"({"active":false,"playing":false,"voiceS":0.0})");
  EXPECT_EQ(err("first_test_replay"), "nothing_recorded");

  start_test_run();
  queue_monitor(800);
  record_voice(24000);
  EXPECT_EQ(*call("first_test_status"), R"({"active":true,"playing":true,"voiceS":1.5})");

  record_voice(56000);
  EXPECT_EQ(call("first_test_stop"), "null");
  EXPECT_EQ(*call("first_test_status"), R"({"active":false,"playing":false,"voiceS":3.5})");
  EXPECT_EQ(*call("first_test_replay"), "3.5");
  bool played_on_speakers = false;
  for (const auto& s : fake_.audio().streams())
    played_on_speakers |= s->direction() == AudioDirection::Output && s->endpoint_id() == "spk";
  EXPECT_TRUE(played_on_speakers);
}

}  // namespace
}  // namespace tolvera
