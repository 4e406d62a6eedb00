#pragma once
// The camera producer as the application runs it: what it is built from (the camera record,
// the camera system, the webcam layer) and its once-per-process start, shared by start-up and
// the install command. Any thread.

#include "engine/vcam/producer.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {

// The application's camera system; a machine without the camera when none is registered.
std::shared_ptr<CameraSystem> camera_system(platform::App& app);

ProducerDeps vcam_producer_deps(platform::App& app);

// Starts the thread "vcam" unless this process already did.
void vcam_start_producer(platform::App& app);

}  // namespace tolvera
