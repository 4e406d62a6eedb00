// get_state: a fresh status snapshot of a running engine with two sessions, written as the
// page receives it. Target: at most 50 us per call.
#include <benchmark/benchmark.h>

#include "engine/record.hpp"
#include "engine/status.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/manual_clock.hpp"

namespace tolvera {
namespace {

void BM_GetStateRunningTwoSessions(benchmark::State& state) {
  platform::fake::FakeApplication application{platform::AppBuilder{}};
  platform::fake::ManualClock clock;
  EngineEnv env;
  env.clock = &clock;
  env.spawn = [](std::function<void()> f) { f(); };
  env.spawn_blocking = env.spawn;
  env.call_ducked = [] { return false; };
  auto record = std::make_shared<EngineRecord>(application.handle(), std::move(env));
  auto [tx, rx] = rt::stop_signal_new();
  {
    std::lock_guard lock(record->engineMutex);
    Engine& run = record->run.emplace(std::move(tx));
    for (int i = 0; i < 2; ++i) {
      auto [handle, done] = rt::task_handle_new();
      run.tasks.push_back(handle);
    }
    run.sessionId = "AbCdEfGhIjKl";
    run.diagnostics->warnings.set(
        {"wire.mic\x1f"
         "Microfone (USB)",
         "aviso"});
    run.diagnostics->wiring.set(
        {"wire.mic\x1f"
         "Microfone",
         "wire.cable\x1f"
         "Cabo",
         "wire.phones\x1f"
         "Fones\x1fwire.followsDefault"});
    run.diagnostics->defaultInput.set("Microfone (USB Audio Device)");
    run.diagnostics->defaultOutput.set("Fones de ouvido (Realtek)");
    run.diagnostics->micInUse.set("Microfone (USB Audio Device)");
    run.diagnostics->phonesInUse.set("Fones de ouvido (Realtek)");
    run.diagnostics->cableInUse.set("CABLE Input");
    run.micMeters->micDb = -23.4f;
    run.micMeters->micPeakDb = -11.2f;
    run.micMeters->peak = 0.31f;
    run.micMeters->sent = 123456;
    run.micMeters->quality =
        MicQuality{-21.5f, -63.2f, 41.7f, 12.3f, 0.01f, MicLevel::Good, MicReason::None};
    playback_queue_append(*run.inQueue, std::vector<int16_t>(12345, 7));
  }
  for (auto _ : state) {
    std::string text = write_engine_status(engine_status_snapshot(*record));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GetStateRunningTwoSessions);

}  // namespace
}  // namespace tolvera
