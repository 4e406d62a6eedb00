#include "shell/run_events.hpp"

#include <algorithm>
#include <thread>

#include "audio/app_volume.hpp"
#include "engine/record.hpp"
#include "engine/stop.hpp"
#include "engine/vcam/state.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "shell/camera_prefs.hpp"

namespace tolvera {

namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib";
// A server answers the goodbye at once; one that does not is not waited for long.
constexpr auto kGoodbyeWait = std::chrono::seconds(5);
// Blocking work (a start in progress, a device opening) that has not ended by then is left.
constexpr auto kBlockingWait = std::chrono::seconds(3);

}  // namespace

std::atomic<bool> quitting_flag{false};

void on_run_event(platform::App& app, platform::RunEvent& event) {
  if (event.kind() != platform::RunEventKind::ExitRequested) return;
  if (event.exit_code() || quitting_flag.load()) {
    auto slot = app.try_state<EngSlot>();
    if (auto record = slot ? slot->existing() : nullptr) engine_stop_now(*record);
    // No volume of the calling application stays lowered after we are gone.
    if (auto duck = app.try_state<DuckState>()) duck_stop_and_wait(*duck);
    if (auto camera = app.try_state<VcamShared>()) {
      vcam_prefs_save_pending(*camera);
      // The producer lets go of the camera (output, webcam) at its next tick.
      camera->quit.store(true);
    }
    return;
  }
  event.prevent_exit();
}

void ShellLoops::add(NamedThread thread) {
  {
    MutexLock lock(mutex_);
    if (!stopping_.load()) {
      threads_.push_back(std::move(thread));
      return;
    }
  }
  thread.join();
}

void ShellLoops::stop_and_join(platform::App& app) {
  std::vector<NamedThread> threads;
  {
    MutexLock lock(mutex_);
    stopping_.store(true);
    threads.swap(threads_);
  }
  app.glance_wake();
  for (NamedThread& thread : threads) thread.join();
}

namespace {

// Stops the run and waits for its goodbye. A start under way when the exit came is cancelled
// (or, still before its wait, let reach it) and stops its run in turn, all within kGoodbyeWait.
void stop_for_exit(EngineRecord& record) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + kGoodbyeWait;
  for (;;) {
    engine_cancel_starts(record);
    engine_stop(record);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - steady_clock::now(), steady_clock::duration::zero()));
    const bool ended = engine_wait_stopped(record, left);
    const bool starting = record.status.lock()->phase == EnginePhase::Starting;
    if (ended && !starting && !engine_is_running(record)) return;
    if (steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log::warn(kLogTarget, "exit: the translation did not end within {} s", kGoodbyeWait.count());
}

}  // namespace

void finish_exit(platform::App& app) {
  // The camera producer is one of the loops joined below; it ends once it sees `quit`.
  if (auto camera = app.try_state<VcamShared>()) camera->quit.store(true);
  auto slot = app.try_state<EngSlot>();
  if (auto record = slot ? slot->existing() : nullptr) stop_for_exit(*record);
  if (auto loops = app.try_state<ShellLoops>()) loops->stop_and_join(app);
  if (!app.services().runtime().shutdown(kBlockingWait))
    log::warn(kLogTarget, "exit: blocking work still running after {} s is left to end",
              kBlockingWait.count());
}

}  // namespace tolvera
