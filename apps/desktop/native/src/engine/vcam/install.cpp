#include "engine/vcam/install.hpp"

#include <array>
#include <exception>

#include "platform/log.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLog = "tolvera_translate_lib::vcam";
constexpr std::array<std::string_view, 8> kKindCodes = {
    "missing", "denied", "failed", "failed", "privacy", "unsupported", "failed", "noCamera"};
constexpr std::array<std::string_view, 8> kKindSupport = {"V-VC01", "V-VC02", "V-VC03", "V-VC04",
                                                          "V-VC05", "V-VC06", "V-VC07", "V-VC08"};
constexpr uint8_t kAbnormalEnd = 3;

// The installer's byte; an installer that throws ended abnormally.
uint8_t run_installer(CameraSystem& system) {
  try {
    return system.install_camera();
  } catch (const std::exception& e) {
    log::warn(kLog, "[vcam] install: {}", e.what());
  } catch (...) {
    log::warn(kLog, "[vcam] install: unknown failure");
  }
  return kAbnormalEnd;
}

}  // namespace

InstallOutcome vcam_install_outcome(uint8_t result, const CameraSupport& support, bool enabled) {
  if (result >= kKindCodes.size()) {
    if (support.needs_approval) return {VcamState::NeedsApproval, std::nullopt};
    return {enabled ? VcamState::Starting : VcamState::Off, std::nullopt};
  }
  VcamError error{kKindCodes[result], kKindSupport[result]};
  VcamState state = VcamState::NotInstalled;
  if (result == 4) {
    state = VcamState::Privacy;
  } else if (support.needs_approval) {
    state = VcamState::NeedsApproval;
  } else if (support.installed) {
    state = VcamState::Error;
  }
  return {state, error};
}

VcamStatus vcam_install(VcamShared& shared, CameraSystem& system,
                        const std::function<void()>& start_producer) {
  vcam_update_status(shared, [](VcamStatus& s) { s.state = VcamState::Starting; });
  uint8_t result = run_installer(system);
  CameraSupport support = system.support_status();
  shared.reopen_output.store(true);
  vcam_update_status(shared, [&](VcamStatus& s) {
    InstallOutcome outcome = vcam_install_outcome(result, support, s.enabled);
    s.supported = support.supported;
    s.installed = support.installed;
    s.backend = support.backend;
    s.error = outcome.error;
    s.state = outcome.state;
  });
  if (support.installed && start_producer) start_producer();
  return vcam_status_snapshot(shared);
}

}  // namespace tolvera
