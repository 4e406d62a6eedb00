#include "engine/vcam/camera_system.hpp"

namespace tolvera {

CameraSupport NoCameraSystem::support_status() {
  return CameraSupport{
      .supported = false, .installed = false, .needs_approval = false, .backend = Backend::V4l2};
}

std::expected<std::unique_ptr<VcamOutput>, std::string> NoCameraSystem::open_system_output(
    const CameraInstall& /*install*/) {
  return std::unexpected(std::string("no loopback device"));
}

}  // namespace tolvera
