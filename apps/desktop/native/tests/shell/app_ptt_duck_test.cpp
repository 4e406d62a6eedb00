// The application's push-to-talk and ducking, wired through its runs: a push-to-talk run armed
// on the application's one hook and disarmed at its stop, the warning of a hook that failed,
// the one-to-one ducking of a run that translates the other person, the volume an earlier
// run left lowered given back at setup, and the exit that waits for the ducking to give the
// volume back.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/app_volume.hpp"
#include "audio/hotkey.hpp"
#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "engine/status.hpp"
#include "engine/stop.hpp"
#include "platform/kv_store.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "settings/store.hpp"
#include "shell/app.hpp"
#include "shell/run_events.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::InputEvent;
using platform::Key;
using platform::fake::FakeAudioSessions;
using platform::fake::FakeSessionVolume;
using Kind = InputEvent::Kind;

// Polls `done` in real time: every wait here is for work on other threads.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Records the thread that set each level.
class NamedVolume final : public platform::SessionVolume {
 public:
  explicit NamedVolume(std::shared_ptr<FakeSessionVolume> inner) : inner_(std::move(inner)) {}
  std::expected<float, platform::SessionsError> master_volume() const override {
    return inner_->master_volume();
  }
  std::expected<void, platform::SessionsError> set_master_volume(float level) override {
    {
      std::lock_guard lock(mutex_);
      threads_.push_back(current_thread_name());
    }
    return inner_->set_master_volume(level);
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::shared_ptr<FakeSessionVolume> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> threads_;
};

// Virtual time in which the test's own thread really waits: the exit handler's sleeps then
// leave the ducking worker, whose sleeps are instant, real time to finish its ramp.
class WaiterClock final : public platform::Clock {
 public:
  TimePoint now() const override { return inner_.now(); }
  WallTime wall_now() const override { return inner_.wall_now(); }
  void sleep_for(Duration duration) override {
    if (std::this_thread::get_id() == waiter_) std::this_thread::sleep_for(250ms);
    inner_.sleep_for(duration);
  }

 private:
  platform::fake::ManualClock inner_;
  const std::thread::id waiter_ = std::this_thread::get_id();
};

// The application on fake services; its audio supervisor answers at once and runs until
// its run stops.
class AppRuns : public ::testing::Test {
 protected:
  // Starts the application and waits for setup's restore thread to end, so that it never
  // races a test's own ducking: an entry for a program that does not play makes the thread
  // log once it is done. Sessions are listed before: the thread may list them at once.
  void start(std::shared_ptr<platform::Services> services = nullptr, bool seed_restore = true) {
    if (seed_restore) {
      auto store = fake_.services().store().open("settings.json").value();
      store->set("duckRestore", json::parse(R"([{"key":"exe:gone","level":0.5}])"));
      ASSERT_TRUE(store->save());
    }
    const size_t restored = restores();
    application_.emplace(make_app_builder(services ? services : fake_.shared()));
    ASSERT_TRUE(application_->start(&on_run_event));
    ASSERT_TRUE(eventually([&] { return restores() > restored; }));
    app().state<AudioSupervisorSlot>().start = [this](AudioThreadCtx, rt::StopReceiver control,
                                                      AudioReplySender reply) {
      ++supervisors_;
      auto box = std::make_shared<std::pair<rt::StopReceiver, AudioReplySender>>(std::move(control),
                                                                                 std::move(reply));
      return spawn_named_thread("vq-audio", [this, box] {
        (void)box->second.send({});
        box->first.wait();
        ++supervisorsEnded_;
      });
    };
  }
  ~AppRuns() override {
    if (!application_) return;
    auto record = app().state<EngSlot>().existing();
    if (record && engine_is_running(*record)) {
      engine_stop_now(*record);
      // The stop's last publish runs on a worker: the application must outlive it. "idle"
      // comes last, once every task of the run has ended.
      eventually([&] { return statuses().back() == "idle"; });
    }
    eventually([&] { return supervisorsEnded_ == supervisors_; });
  }

  size_t restores() const {
    size_t n = 0;
    for (const auto& r : logs_.records())
      n += r.message.find("devolvido após uma saída inesperada") != std::string::npos;
    return n;
  }
  platform::fake::FakeApp& app() { return application_->handle(); }
  std::shared_ptr<EngineRecord> record() { return app().state<EngSlot>().get(app()); }
  PttHook& ptt() { return app().state<PttHook>(); }
  DuckState& duck() { return app().state<DuckState>(); }

  std::vector<json> events(std::string_view name) {
    std::vector<json> out;
    for (auto& e : app().events_named(name)) out.push_back(json::parse(e.payload_json));
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& s : events("vq://state")) out.push_back(s["status"]);
    return out;
  }
  CaptureFlagsPtr mic_flags() {
    auto r = record();
    MutexLock lock(r->engineMutex);
    return r->run ? r->run->micFlags : nullptr;
  }
  void start_run(Settings settings) {
    ASSERT_TRUE(settings_save(app(), settings));
    auto started = start_translation_pipeline(app(), std::nullopt);
    ASSERT_TRUE(started) << started.error().text;
  }
  static Settings ptt_settings() {
    Settings s;
    s.voiceMode = "original";  // sends the microphone, needs no server
    s.activation = "ptt";
    s.pttKeys = {"Ctrl", " Space "};
    s.pttReleaseMs = 400;
    return s;
  }
  bool inject(Kind kind, Key key) { return fake_.input_hook().inject({kind, key, 1}); }
  std::shared_ptr<FakeSessionVolume> call_session(float level, uint32_t pid = 40) {
    auto volume = std::make_shared<FakeSessionVolume>(level);
    fake_.audio_sessions().render.push_back(
        FakeAudioSessions::session(pid, "/usr/bin/zoom", "Speakers", true, volume));
    return volume;
  }
  std::optional<json> stored_restore() {
    return fake_.services().store().open("settings.json").value()->get("duckRestore");
  }

  test::LogCapture logs_;
  test::TempDir dir_;
  platform::fake::FakeServices fake_{dir_.path()};
  std::optional<platform::fake::FakeApplication> application_;
  std::atomic<int> supervisors_{0}, supervisorsEnded_{0};
};

TEST_F(AppRuns, PushToTalkIsArmedAtStartFollowsTheKeysAndIsDisarmedAtStop) {
  start();
  start_run(ptt_settings());
  auto flags = mic_flags();
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->pttEnabled.load());
  EXPECT_FALSE(flags->pttActive.load());
  EXPECT_TRUE(engine_status_snapshot(*record()).pttEnabled);
  EXPECT_FALSE(engine_status_snapshot(*record()).pttActive);

  ASSERT_TRUE(fake_.input_hook().wait_running());
  ASSERT_TRUE(inject(Kind::KeyDown, Key::ControlLeft));
  EXPECT_FALSE(flags->pttActive.load());
  ASSERT_TRUE(inject(Kind::KeyDown, Key::Space));  // the stored " Space " is the key Space
  EXPECT_TRUE(flags->pttActive.load());
  ASSERT_TRUE(eventually([&] { return !events("vq://ptt").empty(); }));
  EXPECT_EQ(events("vq://ptt")[0], json::parse(R"({"latched":true,"releaseMs":400})"));
  ASSERT_TRUE(inject(Kind::KeyUp, Key::Space));
  EXPECT_FALSE(flags->pttActive.load());
  EXPECT_GT(flags->pttHoldUntilMs.load(), 0u);

  stop_translation_blocking(app());
  EXPECT_FALSE(flags->pttEnabled.load());
  EXPECT_EQ(ptt().current(), nullptr);
  ASSERT_TRUE(inject(Kind::KeyDown, Key::Space));
  EXPECT_FALSE(flags->pttActive.load());
  ASSERT_TRUE(eventually([&] { return statuses().back() == "idle"; }));

  // The next run is served by the same hook thread and starts with no key seen down.
  start_run(ptt_settings());
  auto next = mic_flags();
  ASSERT_TRUE(inject(Kind::KeyDown, Key::Space));
  EXPECT_FALSE(next->pttActive.load());  // Ctrl went down during the previous run
  ASSERT_TRUE(inject(Kind::KeyDown, Key::ControlRight));
  EXPECT_TRUE(next->pttActive.load());
  EXPECT_EQ(fake_.input_hook().runs(), 1u);
}

// Two starts at once: the one stored last releases the other, whose stop must not disarm
// the run that stays.
TEST_F(AppRuns, ReleasingAReplacedRunKeepsTheStoredRunArmed) {
  start();
  start_run(ptt_settings());
  auto [stop, stopped] = rt::stop_signal_new();
  engine_release_run(*record(), Engine(std::move(stop)));
  ASSERT_NE(ptt().current(), nullptr);
  ASSERT_TRUE(inject(Kind::KeyDown, Key::ControlLeft));
  ASSERT_TRUE(inject(Kind::KeyDown, Key::Space));
  EXPECT_TRUE(mic_flags()->pttActive.load());
}

// A start that fails while another waits for its audio thread took the hook last: the run
// that is then stored must still follow the keys.
TEST_F(AppRuns, AStartFailingDuringAnotherStartLeavesTheStoredRunArmed) {
  start();
  auto firstCalled = std::make_shared<std::promise<void>>();
  auto answer = std::make_shared<std::promise<void>>();
  auto answered = answer->get_future().share();
  std::atomic<int> calls{0};
  app().state<AudioSupervisorSlot>().start =
      [&, firstCalled, answered](
          AudioThreadCtx, rt::StopReceiver control,
          AudioReplySender reply) -> std::expected<NamedThread, std::string> {
    if (calls++ > 0) return std::unexpected("no device");
    ++supervisors_;
    auto box = std::make_shared<std::pair<rt::StopReceiver, AudioReplySender>>(std::move(control),
                                                                               std::move(reply));
    firstCalled->set_value();
    return spawn_named_thread("vq-audio", [this, box, answered] {
      answered.wait();
      (void)box->second.send({});
      box->first.wait();
      ++supervisorsEnded_;
    });
  };
  ASSERT_TRUE(settings_save(app(), ptt_settings()));
  auto stored = std::async(std::launch::async,
                           [&] { return start_translation_pipeline(app(), std::nullopt); });
  ASSERT_EQ(firstCalled->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(start_translation_pipeline(app(), std::nullopt));
  answer->set_value();
  ASSERT_EQ(stored.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(stored.get());

  auto flags = mic_flags();
  ASSERT_TRUE(flags);
  ASSERT_TRUE(fake_.input_hook().wait_running());
  ASSERT_TRUE(inject(Kind::KeyDown, Key::ControlLeft));
  ASSERT_TRUE(inject(Kind::KeyDown, Key::Space));
  EXPECT_TRUE(flags->pttActive.load());
}

TEST_F(AppRuns, AFailedHookLeavesTheMicrophoneWithheldAndWarnsTheRun) {
  fake_.input_hook().fail_next(
      {platform::InputHookErrorKind::NoDisplay, "keyboard hook: DISPLAY is not set"});
  start();
  start_run(ptt_settings());
  ASSERT_EQ(ptt().wait_hook_started(30s), PttHook::HookStatus::Failed);
  const std::string warning = ptt_no_hook_warning("keyboard hook: DISPLAY is not set");
  auto warned = [&] {
    for (auto& s : events("vq://state")) {
      for (auto& w : s.value("warnings", json::array()))
        if (w == warning) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(warned));
  auto flags = mic_flags();
  EXPECT_TRUE(flags->pttEnabled.load());
  EXPECT_FALSE(flags->pttActive.load());
  auto status = engine_status_snapshot(*record());
  EXPECT_FALSE(status.pttActive);
  EXPECT_EQ(std::count(status.warnings.begin(), status.warnings.end(), warning), 1);
}

// A plain run that translates the other person: the call is lowered to the original level
// while their sentence is due, and given back when the run ends.
TEST_F(AppRuns, OneToOneDuckingLowersTheCallWhileTheOtherPersonIsTranslated) {
  auto zoom = call_session(0.8f);
  start();
  auto r = record();
  auto [stop, stopped] = rt::stop_signal_new();
  {
    MutexLock lock(r->engineMutex);
    r->run.emplace(Engine(std::move(stop)));
    r->run->lowerOriginal = true;
  }
  r->originalLevel = 0.25f;
  r->inReady = true;
  r->otherSpeaking = true;
  run_deps(app()).duckOneToOneStart(*r);

  ASSERT_TRUE(eventually([&] { return zoom->level() == 0.2f; }));
  auto stored = stored_restore();
  ASSERT_TRUE(stored && stored->size() == 1u) << (stored ? stored->dump() : "none");
  EXPECT_EQ((*stored)[0]["key"], "exe:zoom");
  EXPECT_EQ((*stored)[0]["level"].get<float>(), 0.8f);
  EXPECT_TRUE(engine_status_snapshot(*r).originalLowered);

  {
    MutexLock lock(r->engineMutex);
    r->run.reset();
  }
  ASSERT_TRUE(eventually([&] { return !duck().running.load(); }));
  EXPECT_EQ(zoom->level(), 0.8f);
  EXPECT_FALSE(stored_restore());
}

TEST_F(AppRuns, SetupGivesBackAVolumeAnEarlierRunLeftLowered) {
  test::write_text(dir_.path() / "config" / "settings.json",
                   R"({"duckRestore":[{"key":"exe:zoom","level":0.8}]})");
  auto zoom = call_session(0.2f);
  auto named = std::make_shared<NamedVolume>(zoom);
  fake_.audio_sessions().render.back().volume = named;
  start(nullptr, false);  // returns once the restore thread logged
  EXPECT_TRUE(logs_.contains("(1 programa(s))"));
  EXPECT_EQ(zoom->level(), 0.8f);
  EXPECT_EQ(named->threads(), std::vector<std::string>{"vq-duck-restore"});
  EXPECT_FALSE(stored_restore());
}

TEST_F(AppRuns, ExitWaitsForTheDuckingToGiveEveryVolumeBack) {
  auto zoom = call_session(0.6f);
  auto second = call_session(0.9f, 41);
  platform::ServiceParts parts = fake_.parts();
  parts.clock = std::make_shared<WaiterClock>();
  start(std::make_shared<platform::Services>(parts));
  // As a page's own choice of target: only the stop flag ends it.
  duck_worker_start(app().try_state<DuckState>(), "exe:zoom",
                    std::make_shared<const DuckSource>([] { return DuckRequest::active(0.25f); }));
  ASSERT_TRUE(eventually([&] { return zoom->level() == 0.15f && second->level() == 0.225f; }));

  application_->request_exit(0);
  EXPECT_EQ(application_->exit_code(), 0);
  EXPECT_FALSE(duck().running.load());
  EXPECT_EQ(zoom->level(), 0.6f);
  EXPECT_EQ(second->level(), 0.9f);
  EXPECT_FALSE(stored_restore());
}

TEST_F(AppRuns, ExitWaitsAtMostOneSecondForTheDucking) {
  struct Case {
    bool running;
    size_t sleeps;
  };
  for (const Case c : {Case{false, 0}, Case{true, 40}}) {
    SCOPED_TRACE(c.running);
    start();
    duck().running = c.running;  // a worker that never ends
    const size_t before = fake_.clock().sleeps().size();
    application_->request_exit(3);
    EXPECT_EQ(application_->exit_code(), 3);
    auto sleeps = fake_.clock().sleeps();
    EXPECT_EQ(sleeps.size() - before, c.sleeps);
    EXPECT_TRUE(
        std::all_of(sleeps.begin() + before, sleeps.end(), [](auto d) { return d == 25ms; }));
    EXPECT_TRUE(duck().stop.load());
    duck().running = false;
  }
}

}  // namespace
}  // namespace tolvera
