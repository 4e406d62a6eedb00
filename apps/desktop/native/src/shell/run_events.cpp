#include "shell/run_events.hpp"

#include "audio/app_volume.hpp"
#include "engine/record.hpp"

namespace tolvera {

std::atomic<bool> quitting_flag{false};

void on_run_event(platform::App& app, platform::RunEvent& event) {
  if (event.kind() != platform::RunEventKind::ExitRequested) return;
  if (event.exit_code() || quitting_flag.load()) {
    auto slot = app.try_state<EngSlot>();
    if (auto record = slot ? slot->existing() : nullptr) engine_stop_now(*record);
    // No volume of the calling application stays lowered after we are gone.
    if (auto duck = app.try_state<DuckState>()) duck_stop_and_wait(*duck);
    // The camera producer's stop joins here with the camera.
    return;
  }
  event.prevent_exit();
}

}  // namespace tolvera
