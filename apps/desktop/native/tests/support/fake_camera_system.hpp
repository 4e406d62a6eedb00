#pragma once
// A scripted camera system: what the install status and record say, what the installer
// answers (and installs), and how often each was asked. Any thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "engine/vcam/camera_system.hpp"

namespace tolvera::test {

class FakeCameraSystem final : public CameraSystem {
 public:
  CameraSupport support_status() override {
    support_reads.fetch_add(1);
    std::lock_guard lock(mutex);
    return support;
  }
  std::optional<CameraInstall> install_record() override {
    std::lock_guard lock(mutex);
    return record;
  }
  bool webcam_privacy_denied() override { return privacy_denied.load(); }
  uint8_t install_camera() override {
    installs.fetch_add(1);
    if (on_install) on_install();
    std::lock_guard lock(mutex);
    if (install_throws) throw std::runtime_error("installer crashed");
    if (installs_to) support = *installs_to;
    return install_result;
  }
  std::expected<std::unique_ptr<VcamOutput>, std::string> open_system_output(
      const CameraInstall&) override {
    return std::unexpected(std::string("no system output"));
  }

  std::mutex mutex;
  CameraSupport support{
      .supported = false, .installed = false, .needs_approval = false, .backend = Backend::V4l2};
  std::optional<CameraInstall> record;
  uint8_t install_result = kCameraInstallOk;
  bool install_throws = false;
  std::optional<CameraSupport> installs_to;  // the status a finished install leaves
  std::function<void()> on_install;          // runs as the install starts
  std::atomic<bool> privacy_denied{false};
  std::atomic<int> support_reads{0};
  std::atomic<int> installs{0};
};

}  // namespace tolvera::test
