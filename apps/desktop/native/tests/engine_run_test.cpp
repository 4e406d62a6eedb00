// Engine start and stop against a scripted audio supervisor and scripted sessions: the start
// checks, the supervisor's failures and silence (30 s on virtual time), a successful run and
// its stop.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/devices.hpp"
#include "call_voice.hpp"
#include "engine/engine_start.hpp"
#include "engine/fanout.hpp"
#include "engine/record.hpp"
#include "engine/status.hpp"
#include "engine/stop.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "session/session.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the scripted "vq-audio" does once started.
struct SupervisorScript {
  enum class Kind { Succeed, Fail, CloseSilently, NeverAnswer } kind = Kind::Succeed;
  std::string error;
};

// Polls `done` in real time; every wait here is for work on other threads.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class EngineRunTest : public ::testing::Test {
 protected:
  EngineRunTest() {
    EngineEnv env;
    env.clock = &fake.clock();
    env.timers = &fake.timers();
    platform::Runtime* runtime = &fake.services().runtime();
    env.spawn = [runtime](std::function<void()> f) { runtime->spawn(std::move(f)); };
    env.spawn_blocking = [runtime](std::function<void()> f) {
      runtime->spawn_blocking(std::move(f));
    };
    env.device_names = [] { return std::pair<std::string, std::string>("Mic", "Phones"); };
    env.clear_face_link = [this] { ++faceCleared; };
    env.clear_ptt_hook = [this] { ++pttCleared; };
    record = std::make_shared<EngineRecord>(application.handle(), std::move(env));

    deps.runtime = runtime;
    deps.clock = &fake.clock();
    deps.timers = &fake.timers();
    deps.startAudio = [this](AudioThreadCtx ctx, rt::StopReceiver control, AudioReplySender reply) {
      hadMic = ctx.micHandle.has_value();
      hadCall = ctx.callHandle.has_value();
      {
        std::lock_guard lock(mutex);
        switchesSeen.push_back(ctx.callSwitches);
      }
      ++supervisorsStarted;
      struct Box {
        AudioThreadCtx ctx;
        rt::StopReceiver control;
        AudioReplySender reply;
      };
      auto box = std::make_shared<Box>(Box{std::move(ctx), std::move(control), std::move(reply)});
      return spawn_named_thread("vq-audio", [this, box, script = script] {
        AudioThreadCtx ctx = std::move(box->ctx);
        AudioReplySender reply = std::move(box->reply);
        switch (script.kind) {
          case SupervisorScript::Kind::Succeed:
            (void)reply.send({});
            box->control.wait();
            break;
          case SupervisorScript::Kind::Fail:
            (void)reply.send(std::unexpected(script.error));
            break;
          case SupervisorScript::Kind::CloseSilently:
            break;
          case SupervisorScript::Kind::NeverAnswer:
            box->control.wait();
            break;
        }
        ++supervisorsEnded;
      });
    };
    deps.spawnSession = [this](SessionConfig config, std::shared_ptr<SessionIo> io) {
      {
        std::lock_guard lock(mutex);
        sessions.push_back(config.direction);
        switchesSeen.push_back(io->call_switches);
      }
      auto [handle, done] = rt::task_handle_new();
      auto finish = std::make_shared<rt::TaskDone>(std::move(done));
      fake.services().runtime().spawn_blocking([this, io, finish]() mutable {
        io->stop.wait();
        ++sessionsStopped;
        io.reset();
        finish->finish();
      });
      return handle;
    };
  }
  ~EngineRunTest() override {
    const bool had_run = engine_is_running(*record);
    engine_stop(*record);
    // The stop's last publish runs on a worker: the application must outlive it.
    if (had_run)
      eventually([&] {
        auto s = states();
        return !s.empty() && s.back().value("status", "") != "stopping";
      });
    eventually([&] { return supervisorsEnded == supervisorsStarted; });
    eventually([&] { return sessionsStopped == static_cast<int>(session_count()); });
  }

  static platform::AppBuilder builder(std::shared_ptr<platform::Services> services) {
    platform::AppBuilder b(std::move(services));
    b.manage(std::make_shared<DeviceMemory>());
    return b;
  }
  std::vector<json> states() {
    std::vector<json> out;
    for (auto& e : application.handle().events_named("vq://state"))
      out.push_back(json::parse(e.payload_json));
    return out;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (auto& s : states()) out.push_back(s["status"]);
    return out;
  }
  size_t session_count() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }
  static Settings plain() {
    Settings s;
    s.serverUrl = "ws://127.0.0.1:9/translate";
    s.translateOut = true;
    s.translateIn = true;
    return s;
  }
  std::expected<void, StartError> start(Settings s) {
    return engine_start(record, deps, std::move(s), std::nullopt, std::nullopt);
  }

  test::TempDir dir;
  platform::fake::FakeServices fake{dir.path()};
  platform::fake::FakeApplication application{builder(fake.shared())};
  std::shared_ptr<EngineRecord> record;
  RunDeps deps;
  SupervisorScript script;
  std::atomic<int> supervisorsStarted{0}, supervisorsEnded{0}, sessionsStopped{0};
  std::atomic<int> faceCleared{0}, pttCleared{0};
  std::atomic<bool> hadMic{false}, hadCall{false};
  std::mutex mutex;
  std::vector<std::string> sessions;
  std::vector<CallSwitchesPtr> switchesSeen;  // by the sessions and the supervisor
};

TEST_F(EngineRunTest, FailedChecksPublishNothingAndStayIdle) {
  struct Case {
    Settings settings;
    std::string prefix;
  };
  Settings pod = plain();
  pod.serverUrl = "wss://<pod>-8010.example.net";
  Settings none = plain();
  none.translateOut = none.translateIn = false;
  const Case cases[] = {
      {pod, "informe a URL do servidor em Ajustes (ex.: wss://<pod>-8010."},
      {none, "ative pelo menos uma direção (o que eu falo / o que eles falam)"},
  };
  for (const Case& c : cases) {
    auto r = start(c.settings);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << r.error().text;
  }
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(engine_phase_name(engine_status_snapshot(*record).status), "idle");
  EXPECT_EQ(supervisorsStarted, 0);
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(EngineRunTest, AnOriginalRunStartsWithoutAServer) {
  Settings s = plain();
  s.serverUrl.clear();
  s.voiceMode = "original";
  ASSERT_TRUE(start(s));
  EXPECT_EQ(phases(), (std::vector<std::string>{"starting", "running"}));
  EXPECT_TRUE(hadMic);
  EXPECT_FALSE(hadCall);
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(EngineRunTest, SupervisorFailuresEndInErrorWithTheRunTornDown) {
  struct Case {
    SupervisorScript script;
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {{SupervisorScript::Kind::Fail, "sem microfone"}, "sem microfone", "mic_unavailable"},
      {{SupervisorScript::Kind::Fail, "microfone \"USB\": ocupado"},
       "microfone \"USB\": ocupado",
       "mic_unavailable"},
      {{SupervisorScript::Kind::Fail, "cabo virtual: nenhum cabo"},
       "cabo virtual: nenhum cabo",
       ""},
      {{SupervisorScript::Kind::CloseSilently, ""}, "a thread de áudio terminou sem responder", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    script = c.script;
    const size_t before = states().size();
    auto r = start(plain());
    ++n;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    auto all = states();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before]["status"], "starting");
    EXPECT_EQ(all[before + 1]["status"], "error");
    EXPECT_EQ(all[before + 1]["error"], c.text);
    EXPECT_EQ(all[before + 1]["errorCode"], c.code);
    EXPECT_FALSE(engine_is_running(*record));
    EXPECT_EQ(faceCleared, n);
    EXPECT_EQ(pttCleared, n);
    // Both sessions of the run saw its stop; the supervisor is gone.
    EXPECT_TRUE(eventually([&] { return sessionsStopped == 2 * n; }));
    EXPECT_TRUE(eventually([&] { return supervisorsEnded == n; }));
  }
}

TEST_F(EngineRunTest, ASilentSupervisorFailsTheStartAfterThirtySecondsOfVirtualTime) {
  script.kind = SupervisorScript::Kind::NeverAnswer;
  auto started = std::async(std::launch::async, [&] { return start(plain()); });
  ASSERT_TRUE(eventually([&] { return fake.timers().armed() > 0; }));
  fake.advance(29s);
  EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);
  fake.advance(1s);
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  auto r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "a thread de áudio não respondeu em 30 s");
  EXPECT_EQ(states().back()["status"], "error");
  EXPECT_EQ(faceCleared, 1);
  // Dropping the run's stop signal ended the supervisor that never answered.
  EXPECT_TRUE(eventually([&] { return supervisorsEnded == 1; }));
  EXPECT_TRUE(eventually([&] { return sessionsStopped == 2; }));
}

TEST_F(EngineRunTest, ARunStartsThenStopsToIdle) {
  ASSERT_TRUE(start(plain()));
  EXPECT_EQ(phases(), (std::vector<std::string>{"starting", "running"}));
  EngineStatus running = engine_status_snapshot(*record);
  EXPECT_EQ(running.room.size(), 12u);
  EXPECT_TRUE(hadMic);
  EXPECT_TRUE(hadCall);
  EXPECT_EQ(session_count(), 2u);
  EXPECT_EQ(sessions, (std::vector<std::string>{"out", "in"}));
  // The "in" session writes the switches the supervisor reads: the record's own.
  EXPECT_EQ(switchesSeen, std::vector<CallSwitchesPtr>(3, record->callSwitches));

  const auto wall =
      std::chrono::duration_cast<std::chrono::seconds>(fake.clock().wall_now().time_since_epoch())
          .count();
  engine_stop_now(*record);
  EXPECT_EQ(states().back()["status"], "stopping");
  EXPECT_EQ(record->lastStopTime.load(), static_cast<uint64_t>(wall));
  ASSERT_TRUE(eventually([&] { return states().back()["status"] == "idle"; }));
  EXPECT_EQ(supervisorsEnded, 1);
  EXPECT_EQ(sessionsStopped, 2);

  // Stopping while idle changes nothing and records no stop time.
  fake.advance(100s);
  const size_t before = states().size();
  engine_stop_now(*record);
  EXPECT_EQ(engine_phase_name(engine_status_snapshot(*record).status), "idle");
  EXPECT_EQ(states().size(), before);
  EXPECT_EQ(record->lastStopTime.load(), static_cast<uint64_t>(wall));
}

// ---- Call voice and fan-out ----

TEST_F(EngineRunTest, CallVoiceSwitchesOnlyOnChangeAndNeedsARun) {
  EXPECT_EQ(call_voice_apply(*record, true).error().text, "not_running");

  auto [events, eventsRx] = engine_event_channel();
  auto cable = playback_queue_new();
  auto state = call_voice_state_new(
      [](FrameReceiver) {
        return CallVoiceSession{rt::TaskHandle{}, [] {}};
      },
      events, capture_flags_new(false, false, 0), cable, &fake.clock());
  {
    auto [tx, rx] = rt::stop_signal_new();
    std::lock_guard lock(record->engineMutex);
    record->run.emplace(std::move(tx));
    record->run->callVoice = state;
    record->run->roomJoin = SalaJoin{.room = "room1",
                                     .role = "participant",
                                     .displayName = "",
                                     .speaks = "pt",
                                     .hears = "en",
                                     .callVoice = "auto",
                                     .owner = false};
  }
  EXPECT_EQ(call_voice_apply(*record, false), false);
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(call_voice_apply(*record, true), true);
  ASSERT_TRUE(eventually([&] { return !states().empty(); }));
  EXPECT_EQ(states().back()["sala"]["callVoice"], "original");
  // Original mode: microphone frames go to the cable.
  Frame frame{};
  frame.fill(1000);
  call_voice_offer_frame(*state, frame);
  EXPECT_EQ(playback_queue_len(*cable), frame.size());
  call_voice_stop(*state);
}

TEST(CallSpeech, FifteenLoudFramesStartItTwentyQuietEndIt) {
  Frame loud{}, quiet{};
  loud.fill(static_cast<int16_t>(0.016 * 32768.0 + 2));
  quiet.fill(static_cast<int16_t>(0.015 * 32768.0));
  CallSpeechDetector d;
  for (int i = 0; i < 14; ++i) EXPECT_FALSE(d.push(loud)) << i;
  EXPECT_TRUE(d.push(loud));
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(d.push(quiet)) << i;
  EXPECT_FALSE(d.push(quiet));
}

TEST(Fanout, AFullRoomChannelBlocksNeitherTheCableNorTheOutSession) {
  auto [room, roomRx] = rt::bounded_channel<Frame>(4);
  auto [out, outRx] = rt::bounded_channel<Frame>(8);
  auto cable = playback_queue_new();
  FanoutOutputs outputs{room, out, nullptr, cable};
  Frame frame{};
  for (int i = 0; i < 6; ++i) mic_frame_fanout_step(frame, outputs);
  EXPECT_EQ(playback_queue_len(*cable), 6 * frame.size());
  size_t outFrames = 0;
  while (outRx.try_receive()) ++outFrames;
  EXPECT_EQ(outFrames, 6u);
  size_t roomFrames = 0;
  while (roomRx.try_receive()) ++roomFrames;
  EXPECT_EQ(roomFrames, 4u);
}

}  // namespace
}  // namespace tolvera
