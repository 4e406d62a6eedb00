#pragma once
// The camera page's install command: runs the system's installer, folds its outcome into the
// camera status, has the producer reopen its output and starts the producer when the camera
// is now installed and none runs yet.
//
// Threads: the blocking pool (the installer may wait for an elevated child). Two calls at once
// run two installs, each with its own two status updates.

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/vcam/camera_system.hpp"
#include "engine/vcam/state.hpp"

namespace tolvera {

struct InstallOutcome {
  VcamState state;
  std::optional<VcamError> error;
};

// The state and error an install result leaves, given the install status read after it and
// whether the camera is switched on.
InstallOutcome vcam_install_outcome(uint8_t result, const CameraSupport& support, bool enabled);

// The whole command: the status it ends with. `start_producer` runs when the camera is
// installed afterwards (it starts the thread only once per process).
VcamStatus vcam_install(VcamShared& shared, CameraSystem& system,
                        const std::function<void()>& start_producer);

}  // namespace tolvera
