#include "lib/run_events.hpp"

namespace tolvera {

std::atomic<bool> quitting_flag{false};

void on_run_event(platform::App&, platform::RunEvent& event) {
  if (event.kind() != platform::RunEventKind::ExitRequested) return;
  if (event.exit_code() || quitting_flag.load()) {
    // Stopping the translation, the ducking and the camera producer joins here with them.
    return;
  }
  event.prevent_exit();
}

}  // namespace tolvera
