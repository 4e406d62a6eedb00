// Engine start and stop against a scripted audio supervisor and scripted sessions: the start
// checks, the supervisor's failures and silence (30 s on virtual time), a successful run and
// its stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/devices.hpp"
#include "audio/hotkey.hpp"
#include "engine/call_voice.hpp"
#include "engine/engine_start.hpp"
#include "engine/fanout.hpp"
#include "engine/record.hpp"
#include "engine/session/session.hpp"
#include "engine/status.hpp"
#include "engine/stop.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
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
      auto supervised = std::make_shared<Supervised>();
      {
        std::lock_guard lock(mutex);
        switchesSeen.push_back(ctx.callSwitches);
      }
      supervised->ctx.emplace(std::move(ctx));
      {
        std::lock_guard lock(mutex);
        supervisors.push_back(supervised);
      }
      ++supervisorsStarted;
      struct Box {
        rt::StopReceiver control;
        AudioReplySender reply;
      };
      auto box = std::make_shared<Box>(Box{std::move(control), std::move(reply)});
      return spawn_named_thread("vq-audio", [this, box, supervised, script = script] {
        AudioReplySender reply = std::move(box->reply);
        switch (script.kind) {
          case SupervisorScript::Kind::Succeed:
            // Racing starts: no answer before every one of them has its supervisor.
            eventually([&] { return supervisorsStarted >= replyAfter; });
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
        {
          // What the supervisor held (the capture senders among it) goes with the thread.
          std::lock_guard lock(supervised->mutex);
          supervised->ctx.reset();
        }
        ++supervisorsEnded;
      });
    };
    // A session that ends when its stop is requested or the test ends it.
    deps.spawnSession = [this](SessionConfig config, std::shared_ptr<SessionIo> io) {
      auto session = std::make_shared<FakeSession>();
      session->config = config;
      session->io = io;
      {
        std::lock_guard lock(mutex);
        sessions.push_back(config.direction);
        spawned.push_back(session);
        switchesSeen.push_back(io->call_switches);
      }
      auto [handle, done] = rt::task_handle_new();
      auto finish = std::make_shared<rt::TaskDone>(std::move(done));
      fake.services().runtime().spawn_blocking([this, io, session, finish]() mutable {
        auto stopped = io->stop.on_stop([session] { session->end(); });
        {
          std::unique_lock lock(session->mutex);
          session->cv.wait(lock, [&] { return session->ended; });
        }
        stopped.cancel();
        {
          // The session's input outlives it here, so the test sees when its senders go.
          std::lock_guard lock(mutex);
          endedInputs.push_back(std::move(io->frames));
        }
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
        return !s.empty() && s.back().value("status", "") == "idle";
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

  // What the scripted "vq-audio" was handed, until it ends.
  struct Supervised {
    std::mutex mutex;
    std::optional<AudioThreadCtx> ctx;
  };
  struct FakeSession {
    SessionConfig config;
    std::weak_ptr<SessionIo> io;
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    void end() {
      std::lock_guard lock(mutex);
      ended = true;
      cv.notify_all();
    }
  };

  std::shared_ptr<FakeSession> session(size_t i) {
    std::lock_guard lock(mutex);
    return i < spawned.size() ? spawned[i] : nullptr;
  }
  std::shared_ptr<Supervised> supervisor(size_t i) {
    std::lock_guard lock(mutex);
    return i < supervisors.size() ? supervisors[i] : nullptr;
  }
  // The done state of the stored run's tasks, in spawn order.
  std::vector<bool> tasks_done() {
    std::vector<bool> out;
    MutexLock lock(record->engineMutex);
    if (record->run)
      for (const auto& t : record->run->tasks) out.push_back(t.done());
    return out;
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
  std::atomic<int> replyAfter{0};
  std::mutex mutex;
  std::vector<std::string> sessions;
  std::vector<std::shared_ptr<FakeSession>> spawned;
  std::vector<std::shared_ptr<Supervised>> supervisors;
  std::vector<FrameReceiver> endedInputs;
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
    SupervisorScript::Kind kind;
    const char* error;
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {SupervisorScript::Kind::Fail, "sem microfone", "sem microfone", "mic_unavailable"},
      {SupervisorScript::Kind::Fail, "microfone \"USB\": ocupado", "microfone \"USB\": ocupado",
       "mic_unavailable"},
      {SupervisorScript::Kind::Fail, "cabo virtual: nenhum cabo", "cabo virtual: nenhum cabo", ""},
      {SupervisorScript::Kind::CloseSilently, "", "a thread de áudio terminou sem responder", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    script = {c.kind, c.error};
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

TEST_F(EngineRunTest, TheExitCancelsAStartWaitingForItsAudioThreadAndWaitsForItsGoodbyes) {
  script.kind = SupervisorScript::Kind::NeverAnswer;
  auto started = std::async(std::launch::async, [&] { return start(plain()); });
  ASSERT_TRUE(eventually([&] { return fake.timers().armed() > 0; }));
  // A plain stop finds no run yet and leaves the start alone.
  engine_stop(*record);
  EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);

  // No virtual time passes: only the cancel can end the wait.
  engine_cancel_starts(*record);
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  EXPECT_TRUE(engine_wait_stopped(*record, 20s));
  EXPECT_EQ(sessionsStopped, 2);
  EXPECT_EQ(supervisorsEnded, 1);
  EXPECT_FALSE(engine_is_running(*record));
  EXPECT_EQ(phases(), (std::vector<std::string>{"starting", "stopping", "idle"}));
  EXPECT_TRUE(record->startCancels.lock()->empty());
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
  {
    // The supervisor follows the record's call path and capture target, and chooses the call
    // source itself for a plain run translating "in".
    std::lock_guard lock(mutex);
    ASSERT_EQ(supervisors.size(), 1u);
    std::lock_guard ctxLock(supervisors[0]->mutex);
    ASSERT_TRUE(supervisors[0]->ctx);
    EXPECT_EQ(supervisors[0]->ctx->inAppPlayback, record->callPath);
    EXPECT_EQ(supervisors[0]->ctx->callAppPid, record->processCaptureTarget);
    EXPECT_TRUE(supervisors[0]->ctx->autoCallSource);
  }

  const auto wall =
      std::chrono::duration_cast<std::chrono::seconds>(fake.clock().wall_now().time_since_epoch())
          .count();
  engine_stop_now(*record);
  EXPECT_EQ(record->lastStopTime.load(), static_cast<uint64_t>(wall));
  // The stop goes on in the background: "stopping" may already have given way to "idle".
  ASSERT_TRUE(eventually([&] { return states().back()["status"] == "idle"; }));
  EXPECT_EQ(phases(), (std::vector<std::string>{"starting", "running", "stopping", "idle"}));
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

// ---- Rooms ----

SalaJoin room_join(std::string role, std::string callVoice) {
  return SalaJoin{.room = "room1",
                  .role = std::move(role),
                  .displayName = "Ana",
                  .speaks = "pt",
                  .hears = "en",
                  .callVoice = std::move(callVoice),
                  .owner = false};
}

Frame numbered_frame(int16_t value) {
  Frame frame{};
  frame.fill(value);
  return frame;
}

// The first frame that reaches `io`'s input within the limit.
std::optional<Frame> next_frame(SessionIo& io) {
  std::optional<Frame> got;
  eventually([&] {
    if (auto f = io.frames.try_receive()) got = std::move(*f);
    return got.has_value();
  });
  return got;
}

TEST_F(EngineRunTest, RoomRunsWireTheirSessionsCapturesAndTasksByRole) {
  struct Case {
    std::string role, voice;            // the join's role and callVoice
    std::vector<std::string> sessions;  // directions in spawn order
    std::vector<std::string> tasks;     // the run's tasks in spawn order
    bool mic = false;
    bool micGate = false;    // the microphone's gate follows the out queue
    bool callVoice = false;  // the run has a call voice and captures the call for it
  };
  const Case cases[] = {
      {"listener", "auto", {"room"}, {"room", "event"}},
      {"participant", "original", {"room"}, {"fanout", "room", "event"}, true, false},
      {"participant",
       "translated",
       {"room", "out"},
       {"fanout", "room", "out", "event"},
       true,
       true},
      {"participant", "manual", {"room", "out"}, {"fanout", "room", "out", "event"}, true, true},
      // The call voice starts its own "out" session first; the run does not wait for it.
      {"participant",
       "auto",
       {"out", "room"},
       {"fanout", "room", "callvoice", "event"},
       true,
       true,
       true},
  };
  size_t firstSession = 0;
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + "/" + c.voice);
    Settings settings = plain();
    ASSERT_TRUE(engine_start(record, deps, settings, std::nullopt, room_join(c.role, c.voice)));
    ++runs;
    EXPECT_EQ(phases().back(), "running");
    ASSERT_EQ(session_count(), firstSession + c.sessions.size());
    std::map<std::string, std::shared_ptr<FakeSession>> ours;
    for (size_t i = 0; i < c.sessions.size(); ++i) {
      auto one = session(firstSession + i);
      EXPECT_EQ(one->config.direction, c.sessions[i]);
      ours[one->config.direction] = one;
    }
    firstSession += c.sessions.size();

    PlaybackQueuePtr out, in, monitor;
    RoomTracksPtr tracks;
    std::shared_ptr<SharedText> hears;
    {
      MutexLock lock(record->engineMutex);
      ASSERT_TRUE(record->run);
      const Engine& run = *record->run;
      out = run.outQueue, in = run.inQueue, monitor = run.monitorQueue;
      tracks = run.roomTracks;
      hears = run.roomHears;
      ASSERT_TRUE(tracks);
      EXPECT_EQ(tracks->queues().size(), 6u);
      EXPECT_TRUE(run.roomControl.has_value());
      EXPECT_EQ(run.roomFrames.has_value(), c.role == "listener");
      EXPECT_EQ(run.callVoice != nullptr, c.callVoice);
      EXPECT_EQ(run.tasks.size(), c.tasks.size());
    }

    // The room session: its hello, its own queue, the tracks, the control queue, the texts.
    auto room = ours["room"]->io.lock();
    ASSERT_TRUE(room);
    const json& hello = ours["room"]->config.hello;
    EXPECT_EQ(hello["mode"], "room");
    EXPECT_EQ(hello["room"], "room1");
    EXPECT_EQ(hello["role"], c.role);
    EXPECT_EQ(hello["participant_id"], "desktop");
    EXPECT_EQ(hello["display_name"], "Ana");
    EXPECT_EQ(hello.contains("speaks"), c.role != "listener");
    EXPECT_EQ(ours["room"]->config.server_url, settings.serverUrl);
    EXPECT_EQ(ours["room"]->config.ticket_source, nullptr);
    EXPECT_TRUE(room->playback && room->playback != out && room->playback != in &&
                room->playback != monitor);
    EXPECT_EQ(room->copy, nullptr);
    EXPECT_EQ(room->room_tracks, tracks);
    EXPECT_TRUE(room->control.has_value());
    ASSERT_TRUE(room->hears && room->speaks);
    EXPECT_EQ(room->hears, hears);
    {
      MutexLock hearsLock(room->hears->mutex);
      EXPECT_EQ(room->hears->text, "en");
    }
    {
      MutexLock speaksLock(room->speaks->mutex);
      EXPECT_EQ(room->speaks->text, "");
    }
    EXPECT_FALSE(room->lip_sync);

    // The second session, when any: the translation of the user's voice into the cable.
    std::shared_ptr<SessionIo> outIo;
    if (ours.contains("out")) {
      outIo = ours["out"]->io.lock();
      ASSERT_TRUE(outIo);
      EXPECT_EQ(ours["out"]->config.hello["mode"], "out");
      EXPECT_FALSE(ours["out"]->config.hello.contains("room"));
      EXPECT_EQ(ours["out"]->config.server_url, settings.serverUrl);
      EXPECT_EQ(outIo->playback, out);
      EXPECT_EQ(outIo->copy, monitor);
      EXPECT_EQ(outIo->room_tracks, nullptr);
      EXPECT_FALSE(outIo->control.has_value());
      EXPECT_EQ(outIo->hears, nullptr);
      EXPECT_FALSE(outIo->lip_sync);  // no ticket source, no face
    }

    // What the supervisor got: a listener has neither capture; every room run mixes the six
    // tracks into the headphones.
    auto sup = supervisor(static_cast<size_t>(runs - 1));
    ASSERT_TRUE(sup);
    std::optional<FrameSender> mic;
    {
      std::lock_guard lock(sup->mutex);
      ASSERT_TRUE(sup->ctx);
      const AudioThreadCtx& ctx = *sup->ctx;
      EXPECT_EQ(ctx.micHandle.has_value(), c.mic);
      if (ctx.micHandle) {
        mic = ctx.micHandle->frames;
        EXPECT_EQ(ctx.micHandle->gateQueue, c.micGate ? out : nullptr);
        EXPECT_TRUE(ctx.micHandle->guardQueues.empty());
      }
      EXPECT_EQ(ctx.callHandle.has_value(), c.callVoice);
      EXPECT_EQ(ctx.callCaptureOptional, c.callVoice);
      if (ctx.callHandle) {
        std::vector<PlaybackQueuePtr> guard{out, monitor, in};
        guard.insert(guard.end(), tracks->queues().begin(), tracks->queues().end());
        EXPECT_EQ(ctx.callHandle->guardQueues, guard);
        EXPECT_EQ(ctx.callHandle->gateQueue, nullptr);
      }
      EXPECT_EQ(ctx.roomTracks, tracks);
      EXPECT_EQ(ctx.phones.trackQueues, tracks->queues());
      EXPECT_EQ(ctx.phones.trackGains, tracks->gains());
    }

    // One microphone frame reaches every consumer of the user's voice.
    if (mic) {
      ASSERT_EQ(try_send_frame(*mic, numbered_frame(7)), rt::SendResult::sent);
      mic.reset();
      auto roomFrame = next_frame(*room);
      ASSERT_TRUE(roomFrame);
      EXPECT_EQ((*roomFrame)[0], 7);
      if (outIo) {
        auto outFrame = next_frame(*outIo);
        ASSERT_TRUE(outFrame);
        EXPECT_EQ((*outFrame)[0], 7);
      }
      // "original": the call hears the microphone itself through the cable's queue.
      EXPECT_EQ(playback_queue_len(*out), c.voice == "original" ? Frame{}.size() : 0u);
    } else {
      // The listener's room channel stays open although nothing feeds it.
      auto none = room->frames.try_receive();
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error(), rt::RecvError::empty);
    }

    // The task order: end each one in turn and see which handle finishes.
    for (size_t k = 0; k + 1 < c.tasks.size(); ++k) {
      const std::string& kind = c.tasks[k];
      SCOPED_TRACE(kind);
      if (kind == "fanout" || kind == "callvoice") {
        std::lock_guard lock(sup->mutex);
        if (kind == "fanout")
          sup->ctx->micHandle.reset();
        else
          sup->ctx->callHandle.reset();
      } else {
        ours[kind]->end();
      }
      ASSERT_TRUE(eventually([&] {
        auto done = tasks_done();
        return done.size() == c.tasks.size() && done[k];
      }));
      auto done = tasks_done();
      for (size_t j = k + 1; j < done.size(); ++j) EXPECT_FALSE(done[j]) << c.tasks[j];
    }
    room.reset();
    outIo.reset();

    // The stop ends every task, the event task last among them, and releases the run's
    // senders: every session input ends closed.
    std::vector<rt::TaskHandle> handles;
    {
      MutexLock lock(record->engineMutex);
      handles = record->run->tasks;
    }
    engine_stop_now(*record);
    ASSERT_TRUE(eventually([&] { return states().back()["status"] == "idle"; }));
    for (const auto& h : handles) EXPECT_TRUE(h.done());
    EXPECT_TRUE(eventually([&] { return sessionsStopped == static_cast<int>(session_count()); }));
    std::lock_guard lock(mutex);
    for (auto& input : endedInputs) {
      auto r = input.try_receive();
      while (r) r = input.try_receive();
      EXPECT_EQ(r.error(), rt::RecvError::closed);
    }
  }
}

// With session tickets, the room session asks to join the room with its role, the call voice's
// "out" session shares the run's ticket source, and its voice gets a face.
TEST_F(EngineRunTest, RoomTicketsJoinTheRoomAndTheCallVoiceGetsAFace) {
  std::vector<FaceLinkRequest> faces;
  deps.setFaceLink = [&](const FaceLinkRequest& r) { faces.push_back(r); };
  Settings settings = plain();
  settings.roomVisibility = "public";
  RunTicketSource tickets{"https://web.example", "", &application.handle(), true};
  ASSERT_TRUE(engine_start(record, deps, settings, tickets, room_join("participant", "auto")));
  ASSERT_EQ(session_count(), 2u);
  auto out = session(0), room = session(1);
  ASSERT_EQ(out->config.direction, "out");
  ASSERT_EQ(room->config.direction, "room");

  ASSERT_TRUE(room->config.ticket_source);
  const TicketRequest& r = room->config.ticket_source->request_template;
  EXPECT_EQ(r.web_base, "https://web.example");
  EXPECT_EQ(r.room, "room1");
  EXPECT_EQ(r.role, "participant");
  EXPECT_TRUE(r.join);
  EXPECT_TRUE(r.legal_gate);
  EXPECT_EQ(r.visibility, "");
  EXPECT_EQ(r.purpose, "");
  EXPECT_EQ(r.token, "");

  ASSERT_TRUE(out->config.ticket_source);
  EXPECT_NE(out->config.ticket_source, room->config.ticket_source);
  const TicketRequest& o = out->config.ticket_source->request_template;
  EXPECT_EQ(o.room, "");  // a room run has no session id of its own
  EXPECT_EQ(o.visibility, "public");
  EXPECT_EQ(o.role, "");
  EXPECT_FALSE(o.join);

  PlaybackQueuePtr outQueue, monitor;
  {
    MutexLock lock(record->engineMutex);
    outQueue = record->run->outQueue;
    monitor = record->run->monitorQueue;
  }
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].lang, out->config.hello["dst"].get<std::string>());
  EXPECT_FALSE(faces[0].lang.empty());
  EXPECT_EQ(faces[0].webBase, "https://web.example");
  EXPECT_EQ(faces[0].outQueue, outQueue);
  EXPECT_EQ(faces[0].monitorQueue, monitor);
  auto outIo = out->io.lock();
  ASSERT_TRUE(outIo);
  EXPECT_TRUE(outIo->lip_sync);
  auto roomIo = room->io.lock();
  ASSERT_TRUE(roomIo);
  EXPECT_FALSE(roomIo->lip_sync);
}

// The call voice's "out" session: switching to the original voice ends it (and only it);
// switching back starts a new one on the same queues.
TEST_F(EngineRunTest, TheCallVoiceEndsAndRestartsItsOwnSession) {
  ASSERT_TRUE(engine_start(record, deps, plain(), std::nullopt, room_join("participant", "auto")));
  ASSERT_EQ(session_count(), 2u);
  EXPECT_EQ(call_voice_apply(*record, true), true);
  EXPECT_TRUE(eventually([&] { return sessionsStopped == 1; }));
  {
    auto room = session(1);
    std::lock_guard lock(room->mutex);
    EXPECT_FALSE(room->ended);  // the room session goes on
  }
  EXPECT_EQ(call_voice_apply(*record, false), true);
  ASSERT_EQ(session_count(), 3u);
  EXPECT_EQ(session(2)->config.direction, "out");
  auto io = session(2)->io.lock();
  ASSERT_TRUE(io);
  MutexLock lock(record->engineMutex);
  EXPECT_EQ(io->playback, record->run->outQueue);
  EXPECT_EQ(io->copy, record->run->monitorQueue);
}

// Two starts racing on one record: both succeed, one run stays stored and running, the other
// is released without a phase of its own, and the stored run keeps push-to-talk.
TEST_F(EngineRunTest, RacingStartsKeepOneRunAndReleaseTheOther) {
  replyAfter = 2;
  std::mutex armedMutex;
  CaptureFlagsPtr armed;
  deps.armPtt = [&](const Settings&, const CaptureFlagsPtr& flags, const EngineEventSender&,
                    const RunDiagnosticsPtr&) {
    auto state = std::make_shared<HotkeyState>(std::vector<std::string>{"F8"}, PttMode::Hold, 0,
                                               flags, PttSender{}, fake.clock());
    std::lock_guard lock(armedMutex);
    armed = flags;
    return state;
  };
  deps.rearmPtt = [&](std::shared_ptr<HotkeyState> state) {
    std::lock_guard lock(armedMutex);
    armed = state->flags();
  };
  Settings settings = plain();
  settings.activation = "ptt";
  settings.pttKeys = {"F8"};
  auto first = std::async(std::launch::async, [&] { return start(settings); });
  auto second = std::async(std::launch::async, [&] { return start(settings); });
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());

  EXPECT_EQ(supervisorsStarted, 2);
  EXPECT_EQ(session_count(), 4u);
  EXPECT_TRUE(engine_is_running(*record));
  // The released run's supervisor and both its sessions end; the stored run's go on.
  EXPECT_TRUE(eventually([&] { return supervisorsEnded == 1 && sessionsStopped == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(supervisorsEnded, 1);
  EXPECT_EQ(sessionsStopped, 2);
  for (const auto& phase : phases())
    EXPECT_TRUE(phase == "starting" || phase == "running") << phase;
  EXPECT_EQ(phases().back(), "running");
  EXPECT_EQ(engine_phase_name(engine_status_snapshot(*record).status), "running");
  EXPECT_EQ(pttCleared, 0);
  MutexLock lock(record->engineMutex);
  std::lock_guard armedLock(armedMutex);
  EXPECT_EQ(armed, record->run->micFlags);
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
    MutexLock lock(record->engineMutex);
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
