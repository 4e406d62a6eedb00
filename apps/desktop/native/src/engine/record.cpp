#include "engine/record.hpp"

#include <nlohmann/json.hpp>

#include "audio/app_volume.hpp"
#include "audio/devices.hpp"
#include "audio/hotkey.hpp"
#include "engine/status.hpp"
#include "engine/stop.hpp"
#include "engine/vcam/face_client.hpp"
#include "platform/services.hpp"

namespace tolvera {

std::string_view engine_phase_name(EnginePhase phase) {
  switch (phase) {
    case EnginePhase::Idle:
      return "idle";
    case EnginePhase::Starting:
      return "starting";
    case EnginePhase::Running:
      return "running";
    case EnginePhase::Stopping:
      return "stopping";
    case EnginePhase::Error:
      return "error";
  }
  return "error";
}

EngineRecord::EngineRecord(platform::App& app_handle, EngineEnv engine_env)
    : app(app_handle), env(std::move(engine_env)) {}

EngineRecord::~EngineRecord() = default;

std::optional<std::string> EngineRecord::begin_run(std::string run_fingerprint, bool first_test,
                                                   bool take_link) {
  {
    auto seat = room.lock();
    seat->participantId.clear();
    seat->owner = false;
    seat->roster.reset();
  }
  *fingerprint.lock() = std::move(run_fingerprint);
  firstTest.store(first_test);
  generation.fetch_add(1);
  lastServerError.lock()->reset();
  set_engine_phase(*this, EnginePhase::Starting);
  listeners.store(0);
  std::optional<std::string> pending;
  if (take_link) pending.swap(*pendingLinkId.lock());
  callPath->store(false);
  processCaptureTarget->store(0);  // no process loopback on this platform
  inReady.store(false);
  otherSpeaking.store(false);
  lastPassthrough.lock()->reset();
  return pending;
}

EngineEnv engine_env(platform::App& app) {
  platform::Services& services = app.services();
  platform::Runtime* runtime = &services.runtime();
  EngineEnv env;
  env.clock = &services.clock();
  env.timers = &runtime->timers();
  env.spawn = [runtime](std::function<void()> f) { runtime->spawn(std::move(f)); };
  env.spawn_blocking = [runtime](std::function<void()> f) {
    runtime->spawn_blocking(std::move(f));
  };
  env.device_names = [&app] { return current_device_names(audio_devices(app)); };
  // A start's or stop's tray refresh reaches the tray through the notifier it installed.
  env.tray_refresh = [&app](bool running) {
    auto slot = app.try_state<EngSlot>();
    auto record = slot ? slot->existing() : nullptr;
    if (!record) return;
    const TrayNotifierPtr tray = *record->tray.lock();
    if (tray && *tray) (*tray)(running ? 1 : 0, std::nullopt);
  };
  // Weak: the record must not keep the application's hook thread or ducking state alive.
  if (std::weak_ptr<PttHook> hook = app.try_state<PttHook>(); !hook.expired()) {
    env.clear_ptt_hook = [hook, &app] {
      auto ptt = hook.lock();
      if (!ptt) return;
      // The slot goes back to the stored run's keys: a racing start may have armed over
      // them. Under the engine lock, as a start storing its run re-arms it.
      auto slot = app.try_state<EngSlot>();
      auto record = slot ? slot->existing() : nullptr;
      if (!record) return ptt->disarm();
      MutexLock lock(record->engineMutex);
      std::shared_ptr<HotkeyState> stored = record->run ? record->run->ptt : nullptr;
      if (!stored)
        ptt->disarm();
      else if (ptt->current() != stored)
        ptt->arm(std::move(stored));
    };
  }
  if (std::weak_ptr<FaceLink> link = app.try_state<FaceLink>(); !link.expired()) {
    env.clear_face_link = [link] {
      if (auto l = link.lock()) l->clear_context();
    };
  }
  if (std::weak_ptr<DuckState> duck = app.try_state<DuckState>(); !duck.expired()) {
    env.call_ducked = [duck] {
      auto state = duck.lock();
      return state && state->ducked.load();
    };
  }
  return env;
}

std::shared_ptr<EngineRecord> EngSlot::get(platform::App& app) {
  MutexLock lock(mutex_);
  if (!record_) record_ = std::make_shared<EngineRecord>(app, engine_env(app));
  return record_;
}

std::shared_ptr<EngineRecord> EngSlot::existing() const {
  MutexLock lock(mutex_);
  return record_;
}

bool engine_is_running(EngineRecord& record) {
  MutexLock lock(record.engineMutex);
  return record.run.has_value();
}

bool engine_set_hold(EngineRecord& record, bool hold, bool hold_mic) {
  MutexLock lock(record.engineMutex);
  if (!record.run) return false;
  Engine& run = *record.run;
  run.micFlags->held.store(hold && hold_mic);
  run.callFlags->held.store(hold);
  run.cableGains->enabled.store(!hold);
  if (hold) playback_queue_clear(*run.outQueue);
  return true;
}

void engine_stop_now(EngineRecord& record) {
  if (engine_is_running(record)) {
    const auto since_epoch = record.env.clock->wall_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    record.lastStopTime.exchange(seconds > 0 ? static_cast<uint64_t>(seconds) : 0);
  }
  engine_stop(record);
  auto refresh = record.env.tray_refresh;
  (void)record.app.run_on_main_thread([refresh] {
    if (refresh) refresh(false);
  });
}

}  // namespace tolvera
