#pragma once
// What the camera pipeline asks of the system integration: whether and how the virtual camera
// is installed, the install itself, the desktop's camera privacy switch, and the output of a
// backend whose device only the system side knows (the loopback device of "v4l2").
//
// Threads: any; implementations keep no lock across calls into the pipeline.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/sync.hpp"
#include "engine/vcam/sink.hpp"
#include "engine/vcam/state.hpp"

namespace tolvera {

// The installed camera, as its install record gives it.
struct CameraInstall {
  std::string dir;              // the install folder, or the loopback device's node
  std::string mode = "system";  // "session": the producer creates the camera for this session
  uint32_t version = 0;
  Backend backend = Backend::V4l2;
};

// The camera libraries inside an install folder.
inline constexpr const char* kDsCamLibraryFile = "tolvera_dscam.so";
inline constexpr const char* kCameraLibraryFile = "tolvera_camera.so";

// Result byte of `install_camera`: an error kind 0..7, anything else success.
inline constexpr uint8_t kCameraInstallOk = 255;

class CameraSystem {
 public:
  virtual ~CameraSystem() = default;
  // Never fails; reads the install record and the shipped camera files.
  virtual CameraSupport support_status() = 0;
  // Absent when nothing (complete) is installed.
  virtual std::optional<CameraInstall> install_record() = 0;
  virtual bool webcam_privacy_denied() = 0;
  // Blocking: installs and registers the camera. 255 on success, else the error kind.
  virtual uint8_t install_camera() = 0;
  // The output of a backend other than "mf" and "dshow"; the error text is logged.
  virtual std::expected<std::unique_ptr<VcamOutput>, std::string> open_system_output(
      const CameraInstall& install) = 0;
};

// A machine without the virtual camera: nothing installed, nothing to install (the install
// answers kind 0, "missing"), backend "v4l2".
class NoCameraSystem final : public CameraSystem {
 public:
  CameraSupport support_status() override;
  std::optional<CameraInstall> install_record() override { return std::nullopt; }
  bool webcam_privacy_denied() override { return false; }
  uint8_t install_camera() override { return 0; }
  std::expected<std::unique_ptr<VcamOutput>, std::string> open_system_output(
      const CameraInstall& install) override;
};

// The camera system the application uses, a managed state; tests and the platform's own
// camera put theirs in it.
struct CameraSystemSlot {
  Guarded<std::shared_ptr<CameraSystem>> system{std::in_place, std::make_shared<NoCameraSystem>()};
  std::shared_ptr<CameraSystem> get() {
    return system.with([](const auto& s) { return s; });
  }
};

}  // namespace tolvera
