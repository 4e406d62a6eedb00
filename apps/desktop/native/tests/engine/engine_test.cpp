// The engine record and its status, page events, the event task and stop, on a recording
// application, the fake services' manual clock and timers and a hand-run task queue (virtual
// time throughout).
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "audio/devices.hpp"
#include "engine/emit.hpp"
#include "engine/event_task.hpp"
#include "engine/one_to_one.hpp"
#include "engine/record.hpp"
#include "engine/status.hpp"
#include "engine/stop.hpp"
#include "platform/log.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct LogCapture {
  std::vector<std::string> lines;
  log::Sink previous;
  LogCapture() {
    previous = log::set_sink([this](const log::Record& r) { lines.emplace_back(r.message); });
    log::set_max_level(log::Level::Info);
  }
  ~LogCapture() { log::set_sink(previous); }
  size_t count(std::string_view text) const {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != l.npos; });
  }
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    EngineEnv env;
    env.clock = &clock;
    env.timers = &timers;
    env.spawn = [this](std::function<void()> f) { queue.push_back(std::move(f)); };
    env.spawn_blocking = env.spawn;
    env.device_names = [] { return std::pair<std::string, std::string>("Mic A", "Phones B"); };
    env.clear_face_link = [this] { ++face_cleared; };
    env.clear_ptt_hook = [this] { ++ptt_cleared; };
    env.tray_refresh = [this](bool running) { tray_refreshes.push_back(running); };
    env.call_ducked = [] { return false; };
    record = std::make_shared<EngineRecord>(app(), std::move(env));
  }

  static platform::AppBuilder builder(std::shared_ptr<platform::Services> services) {
    platform::AppBuilder b(std::move(services));
    b.manage(std::make_shared<DeviceMemory>());
    return b;
  }
  platform::fake::FakeApp& app() { return application.handle(); }
  void run_tasks() {
    while (!queue.empty()) {
      auto f = std::move(queue.front());
      queue.pop_front();
      f();
    }
  }
  Engine& store_run() {
    auto [tx, rx] = rt::stop_signal_new();
    stop_rx.emplace(std::move(rx));
    MutexLock lock(record->engineMutex);
    record->run.emplace(std::move(tx));
    return *record->run;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& e : app().events_named("vq://state"))
      out.push_back(json::parse(e.payload_json)["status"]);
    return out;
  }
  json last(std::string_view name) {
    auto events = app().events_named(name);
    return events.empty() ? json() : json::parse(events.back().payload_json);
  }

  test::TempDir dir;
  platform::fake::FakeServices fake{dir.path()};
  platform::fake::FakeApplication application{builder(fake.shared())};
  platform::fake::ManualClock& clock = fake.clock();
  platform::fake::ManualTimers& timers = fake.timers();
  std::deque<std::function<void()>> queue;
  int face_cleared = 0, ptt_cleared = 0;
  std::vector<bool> tray_refreshes;
  std::shared_ptr<EngineRecord> record;
  std::optional<rt::StopReceiver> stop_rx;
};

// ---- Status ----

TEST_F(EngineTest, IdleSnapshotHasEveryKeyInOrderWithIdleValues) {
  const std::string text = write_engine_status(engine_status_snapshot(*record));
  EXPECT_EQ(text,
            R"({"status":"idle","error":"","errorCode":"","warnings":[],"wiring":[],)"
            R"("micLevel":0.0,"callLevel":0.0,"micRms":0.0,"micSilent":false,"micDb":-90.0,)"
            R"("micPeakDb":-90.0,"micClip":false,"micVoice":false,"alert":null,"micIssue":null,)"
            R"("defaultInput":"Mic A","defaultOutput":"Phones B","micInUse":"","phonesInUse":"",)"
            R"("cableInUse":"","outBufferedS":0.0,"inBufferedS":0.0,"outSentS":0.0,)"
            R"("inSentS":0.0,"outMutedS":0.0,"inMutedS":0.0,"droppedFrames":0,"underruns":0,)"
            R"("pttEnabled":false,"pttActive":false,"heldS":0.0,"micMuted":false,)"
            R"("micMutedS":0.0,"room":"","listeners":0,"sala":null,"passthrough":false,)"
            R"("echoCancel":false,"echoRemovedDb":0.0,"speakerEcho":false,"micQuality":null,)"
            R"("micPoor":false,"originalLowered":false})");
  EXPECT_EQ(json::parse(text).size(), 43u);
}

// Every member away from its default, nested records and lists filled, floats that need
// care and texts that need escaping: the pages read this text as it stands.
EngineStatus full_status() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EngineStatus s;
  s.status = EnginePhase::Error;
  s.error = "microfone \"USB\"\n\x01 a\\b ção";
  s.errorCode = "mic_unavailable";
  s.warnings = {"w1", "\xC3("};  // not UTF-8: written as U+FFFD
  s.wiring = {"mic → cabo"};
  s.micLevel = 0.6f;
  s.callLevel = 1e-7f;
  s.micRms = 100000.0f;
  s.micSilent = true;
  s.micDb = -12.5f;
  s.micPeakDb = -0.0f;
  s.micClip = true;
  s.micVoice = true;
  s.alert = MicAlert{"Mic", "Outro", {{"Outro", 0.25f}, {"Terceiro", nan}}, "sem sinal"};
  s.micIssue = MicIssue{"silent", "Mic", "Headset"};
  s.defaultInput = "In";
  s.defaultOutput = "Out";
  s.micInUse = "Mic";
  s.phonesInUse = "Fones";
  s.cableInUse = "CABLE Input";
  s.outBufferedS = 0.5f;
  s.inBufferedS = 1.25f;
  s.outSentS = 3.0f;
  s.inSentS = 1e20f;
  s.outMutedS = 0.1f;
  s.inMutedS = 0.02f;
  s.droppedFrames = 18446744073709551615ull;
  s.underruns = 7;
  s.pttEnabled = true;
  s.pttActive = true;
  s.heldS = 2.0f;
  s.micMuted = true;
  s.micMutedS = 0.3f;
  s.room = "AAAAAAAAAAAA";
  s.listeners = 4294967295u;
  SalaStatus sala;
  sala.room = "r1";
  sala.role = "participant";
  sala.speaks = "pt";
  sala.hears = "en";
  sala.callVoice = "original";
  sala.owner = true;
  sala.participantId = "p7";
  sala.roster = std::make_shared<json>(
      json{{"vision", {{"every_s", 7}}}, {"people", json::array({"Ana", "\xC3("})}});
  sala.bufferedS = 0.75f;
  sala.callVoiceAuto = true;
  sala.callSpeech = true;
  sala.roomVoicePlaying = true;
  sala.callDucked = true;
  sala.agentSees = true;
  sala.agentEveryS = 7;
  sala.agentView = AgentViewStatus{true, 5, 12, "monitor", 3, 1, true};
  s.sala = std::move(sala);
  s.passthrough = true;
  s.echoCancel = true;
  s.echoRemovedDb = inf;
  s.speakerEcho = true;
  s.micQuality = MicQuality{-20.5f, -60.0f, 39.5f, 3.25f, 0.125f, MicLevel::Fair, MicReason::Clip};
  s.micPoor = true;
  s.originalLowered = true;
  return s;
}

TEST(EngineStatusText, EveryMemberNestedAndNullableInOrder) {
  EngineStatus s = full_status();
  EXPECT_EQ(
      write_engine_status(s),
      R"({"status":"error","error":"microfone \"USB\"\n\u0001 a\\b ção",)"
      R"("errorCode":"mic_unavailable","warnings":["w1","�("],"wiring":["mic → cabo"],)"
      R"("micLevel":0.6,"callLevel":1e-7,"micRms":100000.0,"micSilent":true,"micDb":-12.5,)"
      R"("micPeakDb":-0.0,"micClip":true,"micVoice":true,"alert":{"device":"Mic",)"
      R"("suggested":"Outro","candidates":[["Outro",0.25],["Terceiro",null]],)"
      R"("message":"sem sinal"},"micIssue":{"kind":"silent","device":"Mic","wanted":"Headset"},)"
      R"("defaultInput":"In","defaultOutput":"Out","micInUse":"Mic","phonesInUse":"Fones",)"
      R"("cableInUse":"CABLE Input","outBufferedS":0.5,"inBufferedS":1.25,"outSentS":3.0,)"
      R"("inSentS":1e20,"outMutedS":0.1,"inMutedS":0.02,"droppedFrames":18446744073709551615,)"
      R"("underruns":7,"pttEnabled":true,"pttActive":true,"heldS":2.0,"micMuted":true,)"
      R"("micMutedS":0.3,"room":"AAAAAAAAAAAA","listeners":4294967295,"sala":{"room":"r1",)"
      R"("role":"participant","speaks":"pt","hears":"en","callVoice":"original","owner":true,)"
      R"("participantId":"p7","roster":{"people":["Ana","�("],"vision":{"every_s":7}},)"
      R"("bufferedS":0.75,"callVoiceAuto":true,"callSpeech":true,"roomVoicePlaying":true,)"
      R"("callDucked":true,"agentSees":true,"agentEveryS":7,"agentView":{"enabled":true,)"
      R"("everyS":5,"lastAgoS":12,"source":"monitor","sent":3,"failed":1,"stale":true}},)"
      R"("passthrough":true,"echoCancel":true,"echoRemovedDb":0.0,"speakerEcho":true,)"
      R"("micQuality":{"voiceDb":-20.5,"noiseDb":-60.0,"snrDb":39.5,"speechS":3.25,)"
      R"("clipped":0.125,"level":"fair","reason":"clip"},"micPoor":true,"originalLowered":true})");
  // Every member that may be absent, absent; a level that is no number written as 0.
  s.alert->suggested.reset();
  s.alert->candidates.clear();
  s.sala->roster.reset();
  s.sala->agentEveryS.reset();
  s.sala->agentView.lastAgoS.reset();
  s.sala->agentView.source.reset();
  s.micIssue.reset();
  s.micQuality.reset();
  s.echoRemovedDb = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(
      write_engine_status(s),
      R"({"status":"error","error":"microfone \"USB\"\n\u0001 a\\b ção",)"
      R"("errorCode":"mic_unavailable","warnings":["w1","�("],"wiring":["mic → cabo"],)"
      R"("micLevel":0.6,"callLevel":1e-7,"micRms":100000.0,"micSilent":true,"micDb":-12.5,)"
      R"("micPeakDb":-0.0,"micClip":true,"micVoice":true,"alert":{"device":"Mic",)"
      R"("suggested":null,"candidates":[],"message":"sem sinal"},"micIssue":null,)"
      R"("defaultInput":"In","defaultOutput":"Out","micInUse":"Mic","phonesInUse":"Fones",)"
      R"("cableInUse":"CABLE Input","outBufferedS":0.5,"inBufferedS":1.25,"outSentS":3.0,)"
      R"("inSentS":1e20,"outMutedS":0.1,"inMutedS":0.02,"droppedFrames":18446744073709551615,)"
      R"("underruns":7,"pttEnabled":true,"pttActive":true,"heldS":2.0,"micMuted":true,)"
      R"("micMutedS":0.3,"room":"AAAAAAAAAAAA","listeners":4294967295,"sala":{"room":"r1",)"
      R"("role":"participant","speaks":"pt","hears":"en","callVoice":"original","owner":true,)"
      R"("participantId":"p7","roster":null,"bufferedS":0.75,"callVoiceAuto":true,)"
      R"("callSpeech":true,"roomVoicePlaying":true,"callDucked":true,"agentSees":true,)"
      R"("agentEveryS":null,"agentView":{"enabled":true,"everyS":5,"lastAgoS":null,)"
      R"("source":null,"sent":3,"failed":1,"stale":true}},"passthrough":true,"echoCancel":true,)"
      R"("echoRemovedDb":0.0,"speakerEcho":true,"micQuality":null,"micPoor":true,)"
      R"("originalLowered":true})");
}

TEST_F(EngineTest, RunningSnapshotAppliesTheLevelRules) {
  Engine& run = store_run();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  run.micMeters->peak = nan;
  run.micMeters->micDb = 0.0f;  // not measured yet
  run.micMeters->micPeakDb = -3.0f;
  run.micMeters->clip = true;
  run.micMeters->echoStats->on = true;
  run.micMeters->echoStats->removedDb = nan;
  run.micMeters->echoStats->farActiveS = 4.0f;
  run.micMeters->echoStats->cancelledS = 2.0f;
  run.micMeters->sent = 50;
  {
    MutexLock lock(run.micMeters->qualityMutex);
    run.micMeters->quality = MicQuality{-20, -60, 40, 3, 0, MicLevel::Good, MicReason::None};
  }
  run.diagnostics->alert.set(MicAlert{"Mic", std::nullopt, {{"Other", nan}}, "sem sinal"});
  playback_queue_append(*run.outQueue, std::vector<int16_t>(8000, 1));
  run.sessionId = "AAAAAAAAAAAA";
  const std::string text = write_engine_status(engine_status_snapshot(*record));
  json s = json::parse(text);
  EXPECT_TRUE(s["micLevel"].is_null());
  EXPECT_EQ(s["micDb"], -90.0);
  EXPECT_EQ(s["micPeakDb"], -90.0);
  EXPECT_EQ(s["micClip"], false);
  EXPECT_EQ(s["echoRemovedDb"], 0.0);
  EXPECT_EQ(s["speakerEcho"], true);
  EXPECT_EQ(s["outSentS"], 1.0);
  EXPECT_EQ(s["outBufferedS"], 0.5);
  EXPECT_EQ(s["pttActive"], true);  // push-to-talk not enabled: frames pass
  EXPECT_EQ(s["room"], "AAAAAAAAAAAA");
  EXPECT_NE(text.find(R"("alert":{"device":"Mic","suggested":null,"candidates":[["Other",null]],)"
                      R"("message":"sem sinal"})"),
            std::string::npos);
  EXPECT_EQ(s["micQuality"]["level"], "good");
  EXPECT_EQ(s["defaultInput"], "");  // a run reports its own devices

  run.micMeters->micDb = -12.5f;
  s = json::parse(write_engine_status(engine_status_snapshot(*record)));
  EXPECT_EQ(s["micDb"], -12.5);
  EXPECT_EQ(s["micClip"], true);
}

// What moves a page is pushed; counters that move all the time and meters' small steps are not.
TEST_F(EngineTest, AStateIsWorthPushingOnlyWhenSomethingAPageShowsMoved) {
  EngineStatus base;
  base.status = EnginePhase::Running;
  base.micDb = -30.0f;
  base.micLevel = 0.05f;
  base.micQuality = MicQuality{-20, -60, 40, 3, 0, MicLevel::Good, MicReason::None};
  base.sala = SalaStatus{};
  struct Case {
    const char* what;
    std::function<void(EngineStatus&)> change;
    bool pushed;
  };
  const Case cases[] = {
      {"nothing", [](EngineStatus&) {}, false},
      {"the level by 2 dB", [](EngineStatus& s) { s.micDb = -28.0f; }, false},
      {"the level by 3 dB", [](EngineStatus& s) { s.micDb = -33.0f; }, true},
      {"the linear peak by half", [](EngineStatus& s) { s.micLevel = 0.1f; }, true},
      {"the call level from silence", [](EngineStatus& s) { s.callLevel = 0.5f; }, true},
      {"the peak below the floor", [](EngineStatus& s) { s.micPeakDb = -70.0f; }, false},
      {"a level that is not a number", [](EngineStatus& s) { s.micRms = NAN; }, false},
      {"the voice detector", [](EngineStatus& s) { s.micVoice = true; }, true},
      {"the phase", [](EngineStatus& s) { s.status = EnginePhase::Stopping; }, true},
      {"a warning", [](EngineStatus& s) { s.warnings = {"w"}; }, true},
      {"seconds sent and buffered",
       [](EngineStatus& s) {
         s.outSentS = 12.0f;
         s.inBufferedS = 0.4f;
         s.heldS = 1.0f;
         s.underruns = 3;
         s.sala->bufferedS = 0.2f;
       },
       false},
      {"the take's noise by a fraction", [](EngineStatus& s) { s.micQuality->noiseDb = -60.3f; },
       false},
      {"the take's verdict", [](EngineStatus& s) { s.micQuality->level = MicLevel::Poor; }, true},
      {"the room's listeners", [](EngineStatus& s) { s.listeners = 2; }, true},
  };
  const PushedState last = pushed_form(base);
  for (const Case& c : cases) {
    EngineStatus now = base;
    c.change(now);
    EXPECT_EQ(worth_pushing(last, pushed_form(now)), c.pushed) << c.what;
  }
}

// The pages do not poll a run: its state reaches them pushed, when it moved and only then.
TEST_F(EngineTest, ARunningRunPushesItsStateWhenItMovesAndOnlyThen) {
  Engine& run = store_run();
  const size_t before = states().size();
  set_engine_phase(*record, EnginePhase::Running);
  ASSERT_EQ(states().size(), before + 1);
  timers.advance(4 * kStateWatchEvery);
  EXPECT_EQ(states().size(), before + 1) << "nothing moved";

  run.micMeters->micDb = -20.0f;
  run.micMeters->voice = true;
  run.micMeters->sent = 16000;
  timers.advance(kStateWatchEvery);
  ASSERT_EQ(states().size(), before + 2);
  EXPECT_EQ(last("vq://state")["micDb"], -20.0);
  EXPECT_EQ(last("vq://state")["micVoice"], true);

  run.micMeters->micDb = -21.0f;
  run.micMeters->sent = 32000;
  timers.advance(4 * kStateWatchEvery);
  EXPECT_EQ(states().size(), before + 2) << "a small step and the seconds sent";

  // Any other push counts as what the pages saw: the watch does not repeat it.
  run.micMeters->micDb = -40.0f;
  publish_engine_state(*record);
  ASSERT_EQ(states().size(), before + 3);
  timers.advance(4 * kStateWatchEvery);
  EXPECT_EQ(states().size(), before + 3) << "pushed already";

  // The watch ends with the running phase, and a run running again is watched again.
  set_engine_phase(*record, EnginePhase::Stopping);
  run.micMeters->micDb = -10.0f;
  timers.advance(4 * kStateWatchEvery);
  EXPECT_EQ(states().size(), before + 4);
  EXPECT_FALSE(record->watching.load());
  set_engine_phase(*record, EnginePhase::Running);
  run.micMeters->micDb = -30.0f;
  timers.advance(kStateWatchEvery);
  EXPECT_EQ(states().size(), before + 6);
  EXPECT_EQ(last("vq://state")["micDb"], -30.0);
}

TEST_F(EngineTest, RoomStatusRolesRosterAndAgentView) {
  Engine& run = store_run();
  run.roomJoin = SalaJoin{"r1", "Listener", "", "pt", "en", "Original", false};
  struct Case {
    json every;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {{2.5, std::nullopt}, {-1, std::nullopt}, {"7", std::nullopt}, {7, 7}};
  for (const Case& c : cases) {
    record->room.lock()->roster = std::make_shared<json>(json{{"vision", {{"every_s", c.every}}}});
    json sala = json::parse(write_engine_status(engine_status_snapshot(*record)))["sala"];
    EXPECT_EQ(sala["role"], "participant");
    EXPECT_EQ(sala["callVoice"], "translated");
    EXPECT_EQ(sala["agentSees"], c.want.has_value()) << c.every;
    if (c.want)
      EXPECT_EQ(sala["agentEveryS"], *c.want);
    else
      EXPECT_TRUE(sala["agentEveryS"].is_null());
  }
  // Stale: enabled, 3 failures, last sent at least 3 x everyS ago.
  record->agentView->enabled = true;
  record->agentView->everyS = 5;
  {
    MutexLock lock(record->agentView->sourceMutex);
    record->agentView->failed = 3;
  }
  {
    MutexLock lock(record->agentView->lastSentMutex);
    record->agentView->lastSent = clock.now();
  }
  clock.advance(14s);
  EXPECT_FALSE(engine_status_snapshot(*record).sala->agentView.stale);
  clock.advance(1s);
  EXPECT_TRUE(engine_status_snapshot(*record).sala->agentView.stale);
}

// ---- Hold and stop_now ----

TEST_F(EngineTest, HoldPausesTheRunAndReportsWhetherOneWasStored) {
  EXPECT_FALSE(engine_set_hold(*record, true, false));
  Engine& run = store_run();
  playback_queue_append(*run.outQueue, std::vector<int16_t>(320, 5));
  EXPECT_TRUE(engine_set_hold(*record, true, false));
  EXPECT_FALSE(run.micFlags->held);
  EXPECT_TRUE(run.callFlags->held);
  EXPECT_FALSE(run.cableGains->enabled);
  EXPECT_EQ(playback_queue_len(*run.outQueue), 0u);
  EXPECT_TRUE(engine_set_hold(*record, false, true));
  EXPECT_FALSE(run.callFlags->held);
  EXPECT_TRUE(run.cableGains->enabled);
}

TEST_F(EngineTest, StopNowWithoutARunStillRefreshesTheTray) {
  const uint64_t before = record->lastStopTime.load();
  engine_stop_now(*record);
  EXPECT_EQ(application.run_pending(), 1u);
  EXPECT_EQ(tray_refreshes, std::vector<bool>{false});
  EXPECT_EQ(record->lastStopTime.load(), before);
  EXPECT_TRUE(app().events().empty());
}

// Two applications in one process: what one engine remembers across its runs is its own.
TEST_F(EngineTest, TwoRecordsKeepTheirOwnStopTimeAndCallSwitches) {
  test::TempDir other_dir;
  platform::fake::FakeServices other_fake{other_dir.path()};
  platform::fake::FakeApplication other_app{builder(other_fake.shared())};
  auto other = std::make_shared<EngineRecord>(other_app.handle(), engine_env(other_app.handle()));

  clock.advance(1000s);
  store_run();
  engine_stop_now(*record);
  run_tasks();
  EXPECT_EQ(record->lastStopTime.load(), static_cast<uint64_t>(unix_time_s(clock)));
  EXPECT_EQ(other->lastStopTime.load(), 0u);

  record->callSwitches->ownVoiceCancel = true;
  record->callSwitches->processCaptureAllowed = true;
  EXPECT_FALSE(other->callSwitches->ownVoiceCancel);
  EXPECT_FALSE(other->callSwitches->processCaptureAllowed);
}

// ---- Stop ----

TEST_F(EngineTest, StopPublishesStoppingThenIdleWithStatistics) {
  LogCapture logs;
  store_run();
  int tones = -1;
  *record->tray.lock() = std::make_shared<TrayNotifier>(
      [&](int32_t tone, std::optional<std::string>) { tones = tone; });
  record->agentView->enabled = true;
  engine_stop(*record);
  EXPECT_TRUE(stop_rx->raised());
  EXPECT_EQ(tones, 0);
  EXPECT_FALSE(record->agentView->enabled);
  EXPECT_EQ(face_cleared, 1);
  EXPECT_EQ(ptt_cleared, 1);
  EXPECT_EQ(states(), std::vector<std::string>{"stopping"});
  run_tasks();
  EXPECT_EQ(states(), (std::vector<std::string>{"stopping", "idle"}));
  EXPECT_EQ(logs.count("captura da chamada: nenhuma"), 1u);
  EXPECT_EQ(logs.count("[engine] nível da captura"), 1u);
  EXPECT_EQ(logs.count("nossa voz no som dos fones"), 0u);  // no loop cancellation
  EXPECT_EQ(logs.count("[engine] voz: buracos"), 1u);

  engine_stop(*record);  // nothing stored: nothing published
  EXPECT_EQ(states().size(), 2u);
}

TEST_F(EngineTest, StopAfterANewStartLeavesTheNewStatus) {
  LogCapture logs;
  store_run();
  engine_stop(*record);
  // A new start right away: generation moves on, a run is stored again.
  record->generation++;
  store_run();
  set_engine_phase(*record, EnginePhase::Running);
  run_tasks();
  EXPECT_EQ(states(), (std::vector<std::string>{"stopping", "running"}));
  EXPECT_EQ(logs.count("[engine] parada antiga terminou depois de um novo início; status mantido"),
            1u);
}

// The next start is still in its checks (no run stored yet) when the old stop's tasks end:
// only the generation tells the old stop it no longer owns the status.
TEST_F(EngineTest, StopEndingDuringTheNextStartsChecksLeavesStarting) {
  store_run();
  engine_stop(*record);
  record->generation++;
  set_engine_phase(*record, EnginePhase::Starting);
  run_tasks();
  EXPECT_EQ(states(), (std::vector<std::string>{"stopping", "starting"}));
  EXPECT_EQ(record->status.lock()->phase, EnginePhase::Starting);
}

TEST_F(EngineTest, ATaskThatNeverEndsIsAbandonedTwentySecondsAfterTheAudioThread) {
  Engine& run = store_run();
  auto [handle, done] = rt::task_handle_new();
  run.tasks.push_back(handle);
  auto [quick, quick_done] = rt::task_handle_new();
  run.tasks.insert(run.tasks.begin(), quick);
  engine_stop(*record);
  run_tasks();
  quick_done.finish();
  run_tasks();
  timers.advance(19s);
  run_tasks();
  EXPECT_EQ(states(), std::vector<std::string>{"stopping"});
  timers.advance(1s);
  run_tasks();
  EXPECT_EQ(states(), (std::vector<std::string>{"stopping", "idle"}));
  EXPECT_FALSE(handle.done());  // abandoned, not cancelled
}

// What the exit waits on before the process ends: every stopped run's tasks (a session saying
// goodbye) have ended.
TEST_F(EngineTest, WaitingForStopsEndsOnceTheStoppedRunsTasksHaveEnded) {
  EXPECT_TRUE(engine_wait_stopped(*record, 0ms));
  Engine& run = store_run();
  auto [handle, done] = rt::task_handle_new();
  run.tasks.push_back(handle);
  engine_stop(*record);
  run_tasks();
  EXPECT_FALSE(engine_wait_stopped(*record, 10ms));
  done.finish();
  run_tasks();
  EXPECT_TRUE(engine_wait_stopped(*record, 0ms));
}

TEST_F(EngineTest, StopPublishesTheLastServerError) {
  store_run();
  *record->lastServerError.lock() = ServerError{"no_minutes", "no_minutes: x"};
  engine_stop(*record);
  run_tasks();
  EXPECT_EQ(last("vq://state")["status"], "error");
  EXPECT_EQ(last("vq://state")["errorCode"], "no_minutes");
  EXPECT_FALSE(*record->lastServerError.lock());
}

// The face link and the push-to-talk hook belong to the run that replaced it.
TEST_F(EngineTest, ReleasedRunIsToldToStopWithoutPublishing) {
  auto [tx, rx] = rt::stop_signal_new();
  engine_release_run(*record, Engine(std::move(tx)));
  run_tasks();
  EXPECT_TRUE(rx.raised());
  EXPECT_EQ(face_cleared, 0);
  EXPECT_EQ(ptt_cleared, 0);
  EXPECT_TRUE(app().events().empty());
}

// ---- Event task ----

TEST_F(EngineTest, EventTaskForwardsEveryServerMessageAndKeepsRoomState) {
  auto [tx, rx] = engine_event_channel();
  rt::TaskHandle task = engine_event_task(app(), std::move(rx), nullptr, record);
  auto server = [&](std::string dir, json message) {
    tx.send({EngineEvent::ServerEvent{std::move(dir), std::make_shared<json>(std::move(message))}});
  };
  server("out", {{"type", "room"}, {"listeners", 3}});
  server("out", {{"type", "room"}, {"listeners", -1}});
  server("out", {{"type", "room"}, {"listeners", 2.5}});
  server("room", {{"type", "ready"}, {"owner", true}, {"participant_id", "p7"}});
  tx.send({EngineEvent::ServerEvent{"in", nullptr}});
  run_tasks();
  EXPECT_EQ(record->listeners, 3u);
  EXPECT_TRUE(record->room.lock()->owner);
  EXPECT_EQ(record->room.lock()->participantId, "p7");
  auto events = app().events_named("vq://event");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].payload_json, R"({"direction":"out","event":{"listeners":3,"type":"room"}})");
  EXPECT_EQ(events[4].payload_json, R"({"direction":"in","event":null})");
  EXPECT_FALSE(task.done());
  { auto gone = std::move(tx); }
  run_tasks();
  EXPECT_TRUE(task.done());
}

// A session of a stopped run may speak after the next run began: its late "closed" must not
// clear the new run's in-ready flag, nor its server's goodbye stop the new run.
TEST_F(EngineTest, EventTaskDropsWhatTheSessionsOfAnEndedRunStillSay) {
  auto [tx, rx] = engine_event_channel();
  rt::TaskHandle task = engine_event_task(app(), std::move(rx), nullptr, record);
  tx.send({EngineEvent::Session{session_event_new("in", SessionState::Ready)}});
  run_tasks();
  ASSERT_TRUE(record->inReady.load());
  ASSERT_EQ(app().events_named("vq://session").size(), 1u);

  record->generation.fetch_add(1);  // the next run began
  tx.send({EngineEvent::Session{session_event_new("in", SessionState::Closed)}});
  tx.send({EngineEvent::ServerClosed{"in", "kicked", "bye"}});
  tx.send({EngineEvent::Log{"[in] late line"}});
  run_tasks();
  EXPECT_TRUE(record->inReady.load());
  EXPECT_EQ(app().events_named("vq://session").size(), 1u);
  EXPECT_FALSE(record->lastServerError.lock()->has_value());
  { auto gone = std::move(tx); }
  run_tasks();
  EXPECT_TRUE(task.done());
}

TEST_F(EngineTest, EventTaskDuckLineOncePerSentenceRunAndSessionEvents) {
  LogCapture logs;
  auto [tx, rx] = engine_event_channel();
  engine_event_task(app(), std::move(rx), nullptr, record);
  auto audio_start = [&] {
    tx.send(
        {EngineEvent::ServerEvent{"in", std::make_shared<json>(json{{"type", "audio_start"}})}});
  };
  audio_start();
  audio_start();
  tx.send({EngineEvent::Session{session_event_new("out", SessionState::Reconnecting)}});
  audio_start();
  run_tasks();
  EXPECT_EQ(logs.count("[duck] chamada 1->1"), 1u);
  tx.send({EngineEvent::Session{session_event_new("in", SessionState::Reconnecting)}});
  audio_start();
  tx.send({EngineEvent::Ptt{250, true}});
  tx.send({EngineEvent::MicReopened{"USB"}});
  tx.send({EngineEvent::Alert{std::nullopt}});
  tx.send({EngineEvent::Log{"a \"b\" \\ c\nd"}});
  run_tasks();
  EXPECT_EQ(logs.count("[duck] chamada 1->1"), 2u);
  EXPECT_EQ(app().events_named("vq://session").size(), 2u);
  EXPECT_EQ(app().events_named("vq://ptt")[0].payload_json, R"({"latched":true,"releaseMs":250})");
  EXPECT_EQ(app().events_named("vq://mic-reopened")[0].payload_json, R"({"device":"USB"})");
  EXPECT_EQ(app().events_named("vq://alert")[0].payload_json, "null");
  EXPECT_EQ(last("vq://log"), "a \"b\" \\ c\nd");
  EXPECT_EQ(states().size(), 2u);  // after the reopened microphone and the alert
}

// The tray's tone follows the run: an alert during a run is 1, without one 0.
TEST_F(EngineTest, AlertToneOnTheTrayFollowsTheRun) {
  std::vector<int32_t> tones;
  auto tray = std::make_shared<TrayNotifier>(
      [&](int32_t tone, std::optional<std::string>) { tones.push_back(tone); });
  engine_event_handle(app(), tray, *record, {EngineEvent::Alert{"sem sinal"}});
  store_run();
  engine_event_handle(app(), tray, *record, {EngineEvent::Alert{"sem sinal"}});
  EXPECT_EQ(tones, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(app().events_named("vq://alert")[0].payload_json, R"("sem sinal")");
}

// Server messages that change the record: the time of the last passthrough of "in" (read by
// the ducking) and the room's snapshot request (read by the agent view).
TEST_F(EngineTest, ServerMessagesThatChangeTheRecord) {
  auto server = [&](std::string dir, json message) {
    engine_event_handle(
        app(), nullptr, *record,
        {EngineEvent::ServerEvent{std::move(dir), std::make_shared<json>(std::move(message))}});
  };
  clock.advance(3s);
  server("out", {{"type", "passthrough"}});
  EXPECT_FALSE(record->lastPassthrough.lock()->has_value());
  server("in", {{"type", "passthrough"}});
  ASSERT_TRUE(record->lastPassthrough.lock()->has_value());
  EXPECT_EQ(**record->lastPassthrough.lock(), clock.now());
  EXPECT_TRUE(duck_recent_hold(*record));

  server("out", {{"type", "snapshot_now"}});
  EXPECT_FALSE(record->agentView->snapshotRequested.load());
  server("room", {{"type", "snapshot_now"}});
  EXPECT_TRUE(record->agentView->snapshotRequested.load());
}

// ---- One-to-one ducking ----

TEST_F(EngineTest, OneToOneTargetFollowsTheRunTheLevelTheOtherPersonAndTheHold) {
  using K = DuckRequest::Kind;
  struct Case {
    const char* name;
    bool run = true;
    bool lower = true;
    bool callPath = false;
    float level = 0.3f;
    bool speaking = true;
    std::optional<platform::Clock::Duration> passthroughAgo = std::nullopt;
    K kind = K::Active;
    float expected = 0.3f;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {.name = "ducks to the level"},
      {.name = "no run", .run = false, .kind = K::None},
      {.name = "run not one-to-one", .lower = false, .kind = K::None},
      {.name = "call plays in the application", .callPath = true, .kind = K::Inactive},
      {.name = "full level", .level = 1.0f, .kind = K::Inactive},
      {.name = "above full", .level = 1.5f, .kind = K::Inactive},
      {.name = "not a number", .level = nan, .kind = K::Inactive},
      {.name = "below zero", .level = -0.2f, .expected = 0.0f},
      {.name = "nobody speaks", .speaking = false, .kind = K::Inactive},
      {.name = "passthrough 5.9 s ago", .passthroughAgo = 5900ms, .kind = K::Inactive},
      {.name = "passthrough 6 s ago", .passthroughAgo = 6s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock lock(record->engineMutex);
      record->run.reset();
    }
    if (c.run) {
      store_run().lowerOriginal = c.lower;
    }
    record->callPath->store(c.callPath);
    record->originalLevel = c.level;
    record->inReady = true;
    record->otherSpeaking = c.speaking;
    {
      auto last = record->lastPassthrough.lock();
      last->reset();
      if (c.passthroughAgo) *last = clock.now() - *c.passthroughAgo;
    }
    const DuckRequest r = duck_one_to_one_target(*record);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.level, c.kind == K::Active ? c.expected : 1.0f);
    EXPECT_EQ(one_to_one_duck_gains(*record) != nullptr, c.run && c.lower);
  }
}

TEST_F(EngineTest, TheOtherPersonCountsAsSpeakingForTenSecondsOfCallAudio) {
  LogCapture logs;
  Engine& run = store_run();
  run.lowerOriginal = true;
  record->inReady = true;
  record->otherSpeaking = true;
  record->lastSentenceFrame = 1000;
  run.callMeters->voicedNoPlayback = 1499;
  EXPECT_TRUE(duck_other_speaking(*record));
  run.callMeters->voicedNoPlayback = 1500;
  EXPECT_FALSE(duck_other_speaking(*record));
  EXPECT_FALSE(duck_other_speaking(*record));
  EXPECT_EQ(logs.count("a outra pessoa fala há 10 s sem tradução"), 1u);
  // Their next sentence starts it again; a session that is not ready never counts.
  record->otherSpeaking = true;
  record->lastSentenceFrame = 1500;
  EXPECT_TRUE(duck_other_speaking(*record));
  record->inReady = false;
  EXPECT_FALSE(duck_other_speaking(*record));
}

TEST_F(EngineTest, ServerClosedWhileRunningStopsWithTheError) {
  auto [tx, rx] = engine_event_channel();
  engine_event_task(app(), std::move(rx), nullptr, record);
  store_run();
  set_engine_phase(*record, EnginePhase::Running);
  tx.send({EngineEvent::ServerClosed{"in", "no_minutes",
                                     "sem minutos: compre minutos ou mude de plano"}});
  run_tasks();
  EXPECT_FALSE(engine_is_running(*record));
  EXPECT_EQ(last("vq://state")["status"], "error");
  EXPECT_EQ(last("vq://state")["error"],
            "no_minutes: sem minutos: compre minutos ou mude de plano");
  EXPECT_EQ(last("vq://state")["errorCode"], "no_minutes");
}

TEST_F(EngineTest, ServerClosedWhileStartingWaitsAndWithoutARunSetsTheError) {
  auto [tx, rx] = engine_event_channel();
  engine_event_task(app(), std::move(rx), nullptr, record);
  set_engine_phase(*record, EnginePhase::Starting);
  tx.send({EngineEvent::ServerClosed{"out", "refused", ""}});
  run_tasks();
  EXPECT_EQ(last("vq://state")["status"], "starting");
  {
    auto error = record->lastServerError.lock();
    ASSERT_TRUE(*error);
    EXPECT_EQ((*error)->text, "refused");
  }

  set_engine_phase(*record, EnginePhase::Idle);
  tx.send({EngineEvent::ServerClosed{"out", "refused", ""}});
  run_tasks();
  EXPECT_EQ(last("vq://state")["status"], "error");
  EXPECT_EQ(last("vq://state")["error"], "refused");
  EXPECT_FALSE(*record->lastServerError.lock());
}

// ---- The application's record ----

TEST_F(EngineTest, SlotMakesOneRecordOnTheApplicationsServices) {
  EngSlot slot;
  EXPECT_FALSE(slot.existing());
  auto made = slot.get(app());
  ASSERT_TRUE(made);
  EXPECT_EQ(slot.get(app()), made);
  EXPECT_EQ(slot.existing(), made);
  EXPECT_EQ(made->env.clock, &fake.services().clock());
  EXPECT_EQ(made->env.timers, &fake.services().runtime().timers());

  // The status reads the default devices through the application's device rules.
  platform::fake::FakeAudioHost& host = fake.audio();
  host.add_endpoint(platform::AudioDirection::Input, {.id = "in", .name = "Mic A"});
  host.add_endpoint(platform::AudioDirection::Output, {.id = "out", .name = "Phones B"});
  host.set_default(platform::AudioDirection::Input, "in");
  host.set_default(platform::AudioDirection::Output, "out");
  const EngineStatus status = engine_status_snapshot(*made);
  EXPECT_EQ(status.defaultInput, "Mic A");
  EXPECT_EQ(status.defaultOutput, "Phones B");

  // Both spawns run on the services' runtime.
  std::promise<void> ran, blocked;
  made->env.spawn([&] { ran.set_value(); });
  made->env.spawn_blocking([&] { blocked.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(blocked.get_future().wait_for(30s), std::future_status::ready);
}

// ---- Page events ----

TEST_F(EngineTest, PageEventsCheckNamesAndWriteTexts) {
  auto bad = emit_text_event(app(), "vq://bad name", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid event name");
  EXPECT_TRUE(app().events().empty());
  EXPECT_EQ(write_optional_text_payload(std::nullopt), "null");
  EXPECT_EQ(write_optional_text_payload(std::string("")), "\"\"");
  ASSERT_TRUE(emit_json_event(app(), "vq://panel-open", json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(app().events().back().payload_json, R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace tolvera
