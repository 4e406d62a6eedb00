#pragma once
// The camera's command-line modes: install, uninstall, status, the webcam list and the
// self-test. Each prints its result lines on standard output and answers its exit code whole
// (install codes reach 825); the process keeps what an exit status can hold and passes the
// whole code on through its side channels (`kExitCodeChannelVariable`, and for a child that
// pkexec started, `elevated_exit_code`).
//
// Threads: the command line's main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vcam/state.hpp"
#include "platform/camera_capture.hpp"
#include "shell/camera_install.hpp"

namespace tolvera {

enum class CameraCliMode { Install, Uninstall, Status, List, Test };

// The mode the switches ask for: install, uninstall, status, list, test in that order of
// precedence, each switch matched as a whole argument anywhere in the list; none when no
// camera switch is present.
std::optional<CameraCliMode> camera_cli_mode(const std::vector<std::string>& args);

// The install work the two install modes drive (the install and uninstall of the camera).
struct CameraInstallOps {
  std::function<bool()> is_process_elevated;
  // Starts this program elevated with `switches`, waits and answers its whole exit code:
  // 21 when the elevation was refused or failed, 33 when no child started.
  std::function<ElevatedRun(const std::vector<std::string>& switches)> run_elevated;
  std::function<uint8_t()> install_camera;    // 0xFF or a camera error kind
  std::function<uint8_t()> uninstall_camera;  // 0xFF or 6
  std::function<int()> install_virtual_mic;   // prints its own line
};

// What the status document reports, read in the order the document is built.
struct CameraStatusFacts {
  CameraSupport support;
  uint32_t windows_build = 0;
  std::string arch;
  bool privacy_denied = false;
  struct Record {
    std::string dir;
    std::string mode;
  };
  std::optional<Record> record;
};

struct CameraCliEnv {
  CameraInstallOps install;
  // The install and uninstall modes' code as the process leaves with it: an elevated child
  // hands it whole to the parent that started it. Unset: the code as it is.
  std::function<int(int)> elevated_exit;
  std::function<CameraStatusFacts()> status_facts;
  std::shared_ptr<platform::CameraCapture> cameras;
  std::function<int(const std::vector<std::string>&)> camera_test;
  std::function<void(std::string_view)> print;
};

// Runs the mode the arguments (program path first) ask for; none when no camera switch is
// present, in which case nothing was printed or changed.
std::optional<int> camera_cli(const std::vector<std::string>& args, CameraCliEnv& env);

// The parts of the modes, for their tests.
int camera_install_mode(const std::vector<std::string>& args, CameraInstallOps& ops,
                        const std::function<void(std::string_view)>& print);
int camera_uninstall_mode(CameraInstallOps& ops,
                          const std::function<void(std::string_view)>& print);
// The status document, two-space indented with its keys in byte order, and its exit code:
// 0 installed, else 1.
std::pair<std::string, int> camera_status_document(const CameraStatusFacts& facts);
// The webcam list as printed (two-space indented, "[]" when empty); a failing enumeration
// lists nothing.
std::string camera_list_document(platform::CameraCapture& cameras, bool formats);
// "MJPEG 1280x720@30".
std::string camera_format_text(const platform::CameraFormat& format);

// The modes as this build runs them on Linux.
CameraCliEnv linux_camera_cli_env();

}  // namespace tolvera
