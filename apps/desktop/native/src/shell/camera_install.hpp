#pragma once
// Installing, querying and removing the virtual camera, from the application or the command
// line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vcam/camera_system.hpp"
#include "engine/vcam/state.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/video_output.hpp"

namespace tolvera {

// ---- The camera's install on Linux ----
//
// The camera video programs list is a v4l2loopback device labelled "Tolvera Camera". When the
// module is not loaded, installing loads it with fixed options and leaves a modprobe.d
// fragment (the options, with the version of this setup) and a modules-load.d fragment (the
// load at boot) in the system's configuration. When another program has the module loaded
// already, its devices stay as they are: ours is added through the driver's control device,
// the modprobe.d fragment records the version only (options there would relabel the other
// program's devices), and a udev rule adds ours again whenever the control device appears.
// Uninstalling removes only our device while other devices exist, else unloads the module,
// and removes exactly our files. Both need root: without it the install starts this program
// again through pkexec with "--install-camera" and reads the child's result.
//
// Thread contract: no state, no lock; any thread. The install and uninstall block until their
// programs end (the privilege prompt included).

// Result bytes: success, else a camera error kind.
inline constexpr uint8_t kCameraOk = 0xFF;
inline constexpr uint8_t kCameraMissing = 0;
inline constexpr uint8_t kCameraDenied = 1;
inline constexpr uint8_t kCameraInstallFailed = 2;
inline constexpr uint8_t kCameraElevationFailed = 3;
inline constexpr uint8_t kCameraUninstallFailed = 6;

// "missing", "denied", "failed", "failed", "privacy", "unsupported", "failed", "noCamera";
// "failed" for any other value.
std::string_view camera_error_name(uint8_t kind);

// The version of the loopback setup this build installs; a newer build that changes the
// module's options raises it, so an older install shows an update.
inline constexpr uint32_t kCameraSetupVersion = 1;

// What the camera install reads and changes of the machine. The real one comes from
// `linux_camera_machine`; tests point it at folders, programs and devices of their own.
struct CameraMachine {
  std::shared_ptr<const platform::Environment> env;    // PATH, to find pkexec
  std::shared_ptr<platform::VideoOutputs> devices;     // the loopback devices and their labels
  std::shared_ptr<platform::LoopbackControl> control;  // the driver's control device
  std::string executable;                              // this program; "" when unknown
  bool elevated = false;
  std::filesystem::path etc_dir = "/etc";
  // Where a loaded module has its folder.
  std::filesystem::path sys_module_dir = "/sys/module";
  // Run as root, so never looked up on a search path.
  std::string modprobe = "/usr/sbin/modprobe";
  // Whether only root can change the file at a path: the file and every folder above it.
  std::function<bool(const std::filesystem::path&)> only_root_can_change =
      platform::only_root_can_change;
};
CameraMachine linux_camera_machine(std::shared_ptr<const platform::Environment> env);

// The module's load as the privileged step runs it: `modprobe` and these arguments.
std::vector<std::string> camera_modprobe_args();
std::filesystem::path camera_modprobe_fragment(const CameraMachine& machine);
std::filesystem::path camera_modules_load_fragment(const CameraMachine& machine);
std::filesystem::path camera_udev_rule(const CameraMachine& machine);

// Trimmed (Unicode white space), ASCII letters lower-cased: "mf", "dshow", "macos", "v4l2";
// none otherwise.
Backend backend_from_text(std::string_view text);
// Trims surrounding white space, then an unsigned 32-bit decimal number with an optional
// leading "+": digits only, no overflow.
std::optional<uint32_t> parse_version_text(std::string_view text);

// The install record: the modprobe.d fragment names its version, and a loopback device
// labelled "Tolvera Camera" exists (its node is `dir`). Anything less is no record.
std::optional<CameraInstall> camera_install_record(const CameraMachine& machine);
// Read afresh at every call. The camera can run here when it is installed or when the
// module can be loaded (modprobe finds it).
CameraSupport camera_support_status(const CameraMachine& machine);
// Linux has no per-user switch that denies camera access.
bool webcam_privacy_denied(const CameraMachine& machine);

struct ElevatedRun {
  bool failed = true;  // whenever the code is not 0
  uint32_t code = 33;  // the child's code; 21 the prompt was refused; 33 nothing was started
};
// Starts this program through pkexec with `switches` and waits for it. The child's code
// comes whole through the side channel of `elevated_exit_code` when it wrote one, since an
// exit status keeps only its low 8 bits and the install's codes reach 825.
ElevatedRun run_elevated(const CameraMachine& machine, const std::vector<std::string>& switches);
// The elevated child's last step: when pkexec started this process, writes `code` on
// standard output for `run_elevated` to read. Returns `code`, for the process to exit with.
int elevated_exit_code(const platform::Environment& env, int code);

// Unelevated: through `run_elevated`("--install-camera"), the child's code turned back into a
// kind (0 success; 100 x (kind + 1); 21 denied; anything else kind 3).
uint8_t install_camera(const CameraMachine& machine);
// Must run elevated. kCameraOk or kCameraUninstallFailed (our device is still there, or the
// module could not be unloaded); prints nothing.
uint8_t uninstall_camera(const CameraMachine& machine);

// The camera system of this machine, as the application's camera pipeline asks for it: the
// status and record read afresh at every call, the install as `install_camera` runs it (the
// privilege prompt included), and the loopback device written through `V4l2Output`.
class LinuxCameraSystem final : public CameraSystem {
 public:
  LinuxCameraSystem(CameraMachine machine, std::shared_ptr<platform::Clock> clock);
  CameraSupport support_status() override;
  std::optional<CameraInstall> install_record() override;
  bool webcam_privacy_denied() override;
  uint8_t install_camera() override;
  std::expected<std::unique_ptr<VcamOutput>, std::string> open_system_output(
      const CameraInstall& install) override;

 private:
  const CameraMachine machine_;
  const std::shared_ptr<platform::Clock> clock_;
};

}  // namespace tolvera
