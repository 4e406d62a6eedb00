#include "shell/first_test.hpp"

#include <memory>

#include "audio/player.hpp"
#include "audio/test_playback.hpp"
#include "base/json/write.hpp"
#include "engine/stop.hpp"
#include "engine/ticket.hpp"
#include "platform/services.hpp"
#include "shell/phase.hpp"

namespace tolvera {
namespace {

using TimePoint = platform::Clock::TimePoint;

void watch_fire(const std::weak_ptr<EngineRecord>& weak_record,
                const std::weak_ptr<FirstTestWatch>& weak_watch, uint64_t generation,
                std::optional<TimePoint> grace_end);

platform::Timers::Id arm_watch(platform::Timers& timers, platform::Clock::Duration delay,
                               std::weak_ptr<EngineRecord> record,
                               std::weak_ptr<FirstTestWatch> watch, uint64_t generation,
                               std::optional<TimePoint> grace_end) {
  return timers.after(delay, [record = std::move(record), watch = std::move(watch), generation,
                              grace_end] { watch_fire(record, watch, generation, grace_end); });
}

// The limit passed: a translated sentence still playing may finish (polled every 200 ms, at
// most 10 s more), then the run ends unless a newer watch or a stop took over, the run is not
// the test's any more, or none runs.
void watch_fire(const std::weak_ptr<EngineRecord>& weak_record,
                const std::weak_ptr<FirstTestWatch>& weak_watch, uint64_t generation,
                std::optional<TimePoint> grace_end) {
  auto record = weak_record.lock();
  auto watch = weak_watch.lock();
  if (!record || !watch || watch->generation.load() != generation) return;
  const TimePoint now = record->env.clock->now();
  if (!grace_end) grace_end = now + kFirstTestPlayingGrace;
  if (now < *grace_end && first_test_progress(*record).playing) {
    platform::Timers& timers = *record->env.timers;
    watch->follow(generation, [&] {
      return arm_watch(timers, kFirstTestPlayingPoll, weak_record, weak_watch, generation,
                       grace_end);
    });
    return;
  }
  if (watch->generation.load() == generation && first_test_active(*record))
    engine_stop_now(*record);
}

bool in_onboarding(platform::App& app) {
  Phase& phase = app.state<Phase>();
  MutexLock lock(phase.mutex);
  return phase.value == "onboarding";
}

}  // namespace

uint64_t FirstTestWatch::rearm(
    platform::Timers& timers, const std::function<platform::Timers::Id(uint64_t generation)>& arm) {
  MutexLock lock(mutex_);
  const uint64_t next = generation.fetch_add(1) + 1;
  if (timer_) timers.cancel(*timer_);
  timer_.reset();
  if (arm) timer_ = arm(next);
  return next;
}

void FirstTestWatch::follow(uint64_t of_generation,
                            const std::function<platform::Timers::Id()>& arm) {
  MutexLock lock(mutex_);
  if (generation.load() != of_generation) return;
  timer_ = arm();
}

bool FirstTestWatch::pending() const {
  MutexLock lock(mutex_);
  return timer_.has_value();
}

FirstTestPlan first_test_plan(StartInputs in, std::string web_base, platform::App* app) {
  FirstTestPlan plan;
  plan.settings = std::move(in.settings);
  Settings& s = plan.settings;
  s.voiceMode = "translated";
  s.activation = "always";
  s.monitor.ear = "both";
  s.monitor.volume = 1.0f;
  s.monitor.enabled = true;
  s.translateOut = true;
  s.translateIn = false;
  s.firstTest = true;
  if (ticket_wanted(in.runtime.signed_in, in.runtime.token, in.serverFromEnv, in.forced))
    plan.ticket = RunTicketSource{std::move(web_base), "first_test", app, true};
  return plan;
}

std::expected<void, std::string> first_test_start_blocking(platform::App& app) {
  if (!in_onboarding(app)) return std::unexpected(std::string("not_in_setup"));
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  if (engine_is_running(*record)) engine_stop_now(*record);
  FirstTestPlan plan = first_test_plan(
      start_inputs(app), web_base_url(app.services().env().var("TOLVERA_WEB_URL")), &app);
  // Unlike an ordinary start, the tray is not refreshed: the test is not the user's run.
  auto started = engine_start(record, run_deps(app), std::move(plan.settings),
                              std::move(plan.ticket), std::nullopt);
  if (!started) return std::unexpected(std::move(started.error().text));
  start_first_test_watch(app, kFirstTestStartLimit);
  return {};
}

void start_first_test_watch(platform::App& app, platform::Clock::Duration limit) {
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  std::shared_ptr<FirstTestWatch> watch = app.try_state<FirstTestWatch>();
  if (!watch) return;
  platform::Timers& timers = *record->env.timers;
  std::weak_ptr<EngineRecord> weak_record = record;
  std::weak_ptr<FirstTestWatch> weak_watch = watch;
  watch->rearm(timers, [&](uint64_t generation) {
    return arm_watch(timers, limit, weak_record, weak_watch, generation, std::nullopt);
  });
}

bool first_test_active(EngineRecord& record) {
  return record.firstTest.load() && engine_is_running(record);
}

FirstTestProgress first_test_progress(EngineRecord& record) {
  FirstTestProgress progress;
  {
    MutexLock lock(record.engineMutex);
    progress.playing = record.run && playback_queue_len_now(*record.run->monitorQueue) != 0;
  }
  MutexLock lock(record.firstTestRecording->mutex);
  progress.voiceS = static_cast<float>(record.firstTestRecording->samples.size()) / 16000.0f;
  return progress;
}

void first_test_listening(platform::App& app) {
  if (first_test_active(*app.state<EngSlot>().get(app)))
    start_first_test_watch(app, kFirstTestListenLimit);
}

std::string first_test_status(platform::App& app) {
  EngineRecord& record = *app.state<EngSlot>().get(app);
  const FirstTestProgress progress = first_test_progress(record);
  const bool active = first_test_active(record);
  std::string out = "{\"active\":";
  out += active ? "true" : "false";
  out += ",\"playing\":";
  out += progress.playing ? "true" : "false";
  out += ",\"voiceS\":";
  json_write_f32(out, progress.voiceS);
  out += '}';
  return out;
}

void first_test_stop_blocking(platform::App& app) {
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  if (auto watch = app.try_state<FirstTestWatch>()) watch->rearm(*record->env.timers, {});
  if (first_test_active(*record)) engine_stop_now(*record);
}

std::vector<int16_t> first_test_recording_copy(platform::App& app) {
  const RecordingPtr recording = app.state<EngSlot>().get(app)->firstTestRecording;
  MutexLock lock(recording->mutex);
  return recording->samples;
}

std::expected<float, std::string> first_test_replay_blocking(AudioDevices audio,
                                                             platform::Clock& clock,
                                                             const std::vector<int16_t>& samples) {
  return play_recorded_samples(audio, clock, "", samples);
}

}  // namespace tolvera
