#include "shell/camera_producer.hpp"

#include "engine/vcam/capture.hpp"
#include "shell/run_events.hpp"

namespace tolvera {

std::shared_ptr<CameraSystem> camera_system(platform::App& app) {
  auto slot = app.try_state<CameraSystemSlot>();
  std::shared_ptr<CameraSystem> system = slot ? slot->get() : nullptr;
  return system ? system : std::make_shared<NoCameraSystem>();
}

ProducerDeps vcam_producer_deps(platform::App& app) {
  ProducerDeps deps;
  deps.shared = app.try_state<VcamShared>();
  deps.system = camera_system(app);
  auto webcams = app.try_state<CameraCaptureSlot>();
  deps.webcams = webcams ? webcams->get() : nullptr;
  // The camera keeps time with its consumers in other processes and with the face frames'
  // clock, so it runs on real time whatever clock the rest of the application is given.
  deps.clock = platform::make_system_clock();
  return deps;
}

void vcam_start_producer(platform::App& app) {
  ProducerDeps deps = vcam_producer_deps(app);
  if (!deps.shared || !deps.system) return;
  std::optional<NamedThread> thread = vcam_producer_start_once(std::move(deps));
  if (!thread) return;
  // Joined at exit, after the exit set `quit`, so the camera is let go before the process ends.
  if (auto loops = app.try_state<ShellLoops>()) {
    loops->add(std::move(*thread));
  } else {
    thread->detach();
  }
}

}  // namespace tolvera
