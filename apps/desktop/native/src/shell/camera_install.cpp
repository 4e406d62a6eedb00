#include "shell/camera_install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/text.hpp"
#include "engine/vcam/sink.hpp"
#include "idle_card.hpp"
#include "platform/linux/backends.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "tolvera_translate_lib::camera_install::linux";
constexpr std::string_view kModule = "v4l2loopback";
// The first line of the modprobe.d fragment, followed by the setup's version.
constexpr std::string_view kVersionLine = "# Tolvera Camera setup ";
// The elevated child's whole exit code, on a line of its own.
constexpr std::string_view kExitMarker = "tolvera-elevated-exit: ";

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces `path` whole (a temporary file renamed over it), readable by everyone as the
// system's configuration is.
bool write_config_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temp = path;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::permissions(temp,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  std::error_code renamed;
  fs::rename(temp, path, renamed);
  if (renamed) fs::remove(temp, ec);
  return !renamed;
}

std::string modprobe_fragment_text() {
  return fmt::format("{}{}\noptions {} exclusive_caps=1 card_label=\"{}\"\n", kVersionLine,
                     kCameraSetupVersion, kModule, kLoopbackCameraLabel);
}

// modprobe with fixed arguments; its output as the error when it fails.
std::expected<void, std::string> run_modprobe(const CameraMachine& machine,
                                              const std::vector<std::string>& args) {
  auto run = platform::run_program_captured(machine.modprobe, args);
  if (!run) return std::unexpected(run.error());
  if (run->signaled || run->exit_code != 0) {
    std::string text(trim(run->output));
    return std::unexpected(text.empty() ? fmt::format("exit code {}", run->exit_code) : text);
  }
  return {};
}

bool module_available(const CameraMachine& machine) {
  return run_modprobe(machine, {"--quiet", "--dry-run", std::string(kModule)}).has_value();
}

std::optional<std::string> camera_device(const CameraMachine& machine) {
  for (const auto& info : machine.devices->list()) {
    if (info.label == kLoopbackCameraLabel) return info.path;
  }
  return std::nullopt;
}

std::optional<uint32_t> fragment_version(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  if (!first.starts_with(kVersionLine)) return std::nullopt;
  return parse_version_text(first.substr(kVersionLine.size()));
}

// Only absolute folders of the search path: pkexec is never taken from the working folder.
std::optional<std::string> find_on_path(const platform::Environment& env, std::string_view name) {
  auto path = env.var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  while (!rest.empty()) {
    std::string_view dir = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    auto status = fs::status(candidate, ec);
    if (!ec && fs::is_regular_file(status) &&
        (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                 fs::perms::others_exec)) != fs::perms::none) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

// The last code the child wrote through the side channel.
std::optional<uint32_t> side_channel_code(std::string_view output) {
  std::optional<uint32_t> code;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    std::string_view line = output.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.starts_with(kExitMarker)) {
      if (auto value = parse_version_text(line.substr(kExitMarker.size()))) code = value;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return code;
}

uint8_t kind_of_install_code(uint32_t code) {
  if (code == 0) return kCameraOk;
  if (code >= 100 && code <= 800 && code % 100 == 0) return static_cast<uint8_t>(code / 100 - 1);
  if (code == 21) return kCameraDenied;
  return kCameraElevationFailed;
}

bool module_loaded(const CameraMachine& machine) {
  std::error_code ec;
  return fs::exists(machine.sys_module_dir / kModule, ec);
}

// The loopback devices there are now: ours by the label, every other one another program's.
struct LoopbackDevices {
  std::vector<platform::VideoOutputInfo> ours;
  std::vector<platform::VideoOutputInfo> others;
};
LoopbackDevices loopback_devices(const CameraMachine& machine) {
  LoopbackDevices out;
  for (auto& info : machine.devices->list()) {
    (info.label == kLoopbackCameraLabel ? out.ours : out.others).push_back(std::move(info));
  }
  return out;
}

// The N of a node named videoN.
std::optional<uint32_t> node_number(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (!name.starts_with("video")) return std::nullopt;
  return parse_version_text(std::string_view(name).substr(5));
}

// Whether our fragment sets the module's options: the module was loaded for us alone.
bool fragment_sets_options(const CameraMachine& machine) {
  auto text = read_file(camera_modprobe_fragment(machine));
  return text && text->find("\noptions ") != std::string::npos;
}

// The device added beside other programs' devices comes back whenever the control device
// does (the module loaded at boot, or by another program), through this program's install.
// Only a path udev takes without quoting is written.
std::optional<std::string> udev_rule_text(const CameraMachine& machine) {
  const std::string& exe = machine.executable;
  if (exe.empty() || exe.front() != '/') return std::nullopt;
  for (char c : exe) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    if (!plain) return std::nullopt;
  }
  // udev runs the rule as root at every boot: a program a user could replace would be a way
  // to root.
  if (!machine.only_root_can_change || !machine.only_root_can_change(exe)) return std::nullopt;
  return fmt::format(
      "# {} added beside other programs' loopback devices\n"
      "ACTION==\"add\", SUBSYSTEM==\"misc\", KERNEL==\"{}\", RUN+=\"{} --install-camera\"\n",
      kLoopbackCameraLabel, kModule, exe);
}

uint8_t verified(const CameraMachine& machine) {
  if (camera_device(machine)) return kCameraOk;
  log::warn(kLog, "[camera] {} is loaded without a device labelled {}", kModule,
            kLoopbackCameraLabel);
  return kCameraInstallFailed;
}

// The module loaded for us alone, with our options; `reload` when an older setup's device has
// to go first so that the new options apply (a device still in use keeps it until the next
// start).
uint8_t install_module(const CameraMachine& machine, bool loaded, bool reload) {
  std::error_code ec;
  fs::remove(camera_udev_rule(machine), ec);
  if (!write_config_file(camera_modprobe_fragment(machine), modprobe_fragment_text()) ||
      !write_config_file(camera_modules_load_fragment(machine), fmt::format("{}\n", kModule))) {
    log::warn(kLog, "[camera] the module's configuration could not be written");
    return kCameraInstallFailed;
  }
  if (reload) (void)run_modprobe(machine, {"--remove", std::string(kModule)});
  if (!loaded || reload) {
    if (auto load = run_modprobe(machine, camera_modprobe_args()); !load) {
      log::warn(kLog, "[camera] modprobe: {}", load.error());
      return kCameraInstallFailed;
    }
  }
  return verified(machine);
}

// Another program has the module loaded: our device joins its devices, which stay as they
// are.
uint8_t install_beside(const CameraMachine& machine, const LoopbackDevices& devices) {
  auto rule = udev_rule_text(machine);
  if (!rule) {
    log::warn(kLog, "[camera] no udev rule can start this program (\"{}\")", machine.executable);
    return kCameraInstallFailed;
  }
  if (devices.ours.empty()) {
    auto added = machine.control->add(std::string(kLoopbackCameraLabel));
    if (!added) {
      log::warn(kLog,
                "[camera] {} is loaded with {} other device(s) and takes no new one ({}); "
                "a driver with the control device is needed, or the module unloaded first",
                kModule, devices.others.size(), added.error());
      return kCameraInstallFailed;
    }
    log::info(kLog, "[camera] added /dev/video{} beside {} other device(s)", *added,
              devices.others.size());
  }
  std::string fragment = fmt::format("{}{}\n# {} is added through the control device ({})\n",
                                     kVersionLine, kCameraSetupVersion, kLoopbackCameraLabel,
                                     camera_udev_rule(machine).filename().string());
  if (!write_config_file(camera_modprobe_fragment(machine), fragment) ||
      !write_config_file(camera_modules_load_fragment(machine), fmt::format("{}\n", kModule)) ||
      !write_config_file(camera_udev_rule(machine), *rule)) {
    log::warn(kLog, "[camera] the module's configuration could not be written");
    return kCameraInstallFailed;
  }
  return verified(machine);
}

uint8_t install_elevated(const CameraMachine& machine) {
  // Nothing changes unless the module can be loaded at all.
  if (!module_available(machine)) {
    log::warn(kLog, "[camera] the {} module is not installed for this kernel", kModule);
    return kCameraMissing;
  }
  if (!module_loaded(machine)) return install_module(machine, false, false);
  LoopbackDevices devices = loopback_devices(machine);
  if (devices.others.empty() && !devices.ours.empty() && fragment_sets_options(machine)) {
    auto old = camera_install_record(machine);
    return install_module(machine, true, old && old->version != kCameraSetupVersion);
  }
  return install_beside(machine, devices);
}

}  // namespace

std::string_view camera_error_name(uint8_t kind) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "missing", "denied", "failed", "failed", "privacy", "unsupported", "failed", "noCamera"};
  return kind < kNames.size() ? kNames[kind] : "failed";
}

CameraMachine linux_camera_machine(std::shared_ptr<const platform::Environment> env) {
  CameraMachine machine;
  machine.env = std::move(env);
  machine.devices = platform::make_v4l2_video_outputs();
  machine.control = platform::make_v4l2_loopback_control();
  if (auto exe = platform::executable_path()) machine.executable = exe->string();
  machine.elevated = platform::process_elevated();
  return machine;
}

std::vector<std::string> camera_modprobe_args() {
  return {std::string(kModule), "exclusive_caps=1",
          fmt::format("card_label={}", kLoopbackCameraLabel)};
}

std::filesystem::path camera_modprobe_fragment(const CameraMachine& machine) {
  return machine.etc_dir / "modprobe.d" / "tolvera-camera.conf";
}

std::filesystem::path camera_modules_load_fragment(const CameraMachine& machine) {
  return machine.etc_dir / "modules-load.d" / "tolvera-camera.conf";
}

std::filesystem::path camera_udev_rule(const CameraMachine& machine) {
  return machine.etc_dir / "udev" / "rules.d" / "70-tolvera-camera.rules";
}

Backend backend_from_text(std::string_view text) {
  std::string word = ascii_lower(trim(text));
  if (word == "mf") return Backend::Mf;
  if (word == "dshow") return Backend::Dshow;
  if (word == "macos") return Backend::Macos;
  if (word == "v4l2") return Backend::V4l2;
  return Backend::None;
}

std::optional<uint32_t> parse_version_text(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<CameraInstall> camera_install_record(const CameraMachine& machine) {
  auto version = fragment_version(camera_modprobe_fragment(machine));
  if (!version) return std::nullopt;
  auto device = camera_device(machine);
  if (!device) return std::nullopt;
  return CameraInstall{*device, "system", *version, Backend::V4l2};
}

CameraSupport camera_support_status(const CameraMachine& machine) {
  CameraSupport support;
  auto record = camera_install_record(machine);
  support.installed = record.has_value();
  if (record) support.version = record->version;
  support.bundled_version = kCameraSetupVersion;
  support.supported = support.installed || module_available(machine);
  support.update_available = record && kCameraSetupVersion > record->version;
  support.backend = Backend::V4l2;
  return support;
}

bool webcam_privacy_denied(const CameraMachine& /*machine*/) {
  return false;
}

ElevatedRun run_elevated(const CameraMachine& machine, const std::vector<std::string>& switches) {
  if (machine.executable.empty()) return {};
  auto pkexec = find_on_path(*machine.env, "pkexec");
  if (!pkexec) {
    log::warn(kLog, "[camera] pkexec is not installed");
    return {};
  }
  std::vector<std::string> args{machine.executable};
  args.insert(args.end(), switches.begin(), switches.end());
  auto run = platform::run_program_captured(*pkexec, args);
  if (!run || run->signaled) return {};
  uint32_t code = static_cast<uint32_t>(run->exit_code);
  auto whole = side_channel_code(run->output);
  if (whole && (*whole & 0xFF) == code) {
    code = *whole;
  } else if (code == 126 || code == 127) {
    // pkexec's own: the prompt was dismissed, or authorization failed or was not possible.
    code = 21;
  }
  return {code != 0, code};
}

int elevated_exit_code(const platform::Environment& env, int code) {
  if (env.var("PKEXEC_UID")) {
    std::fflush(stdout);
    std::printf("%.*s%d\n", static_cast<int>(kExitMarker.size()), kExitMarker.data(), code);
    std::fflush(stdout);
  }
  return code;
}

uint8_t install_camera(const CameraMachine& machine) {
  if (!machine.elevated)
    return kind_of_install_code(run_elevated(machine, {"--install-camera"}).code);
  return install_elevated(machine);
}

uint8_t uninstall_camera(const CameraMachine& machine) {
  bool done = true;
  if (camera_install_record(machine)) {
    LoopbackDevices devices = loopback_devices(machine);
    if (devices.others.empty()) {
      if (auto removed = run_modprobe(machine, {"--remove", std::string(kModule)}); !removed) {
        log::warn(kLog, "[camera] modprobe --remove: {}", removed.error());
        done = false;
      }
    } else {
      // Other programs' devices keep the module: only ours goes.
      for (const auto& info : devices.ours) {
        auto number = node_number(info.path);
        auto removed = number ? machine.control->remove(*number)
                              : std::expected<void, std::string>(std::unexpected(info.path));
        if (!removed) {
          log::warn(kLog, "[camera] {} stays beside {} other device(s): {}", info.path,
                    devices.others.size(), removed.error());
          done = false;
        }
      }
    }
  }
  std::error_code ec;
  fs::remove(camera_modprobe_fragment(machine), ec);
  fs::remove(camera_modules_load_fragment(machine), ec);
  fs::remove(camera_udev_rule(machine), ec);
  return done ? kCameraOk : kCameraUninstallFailed;
}

LinuxCameraSystem::LinuxCameraSystem(CameraMachine machine, std::shared_ptr<platform::Clock> clock)
    : machine_(std::move(machine)), clock_(std::move(clock)) {}

CameraSupport LinuxCameraSystem::support_status() {
  return camera_support_status(machine_);
}

std::optional<CameraInstall> LinuxCameraSystem::install_record() {
  return camera_install_record(machine_);
}

bool LinuxCameraSystem::webcam_privacy_denied() {
  return tolvera::webcam_privacy_denied(machine_);
}

uint8_t LinuxCameraSystem::install_camera() {
  // The two result bytes agree on the kinds and differ only in how success is named.
  uint8_t result = tolvera::install_camera(machine_);
  return result == kCameraOk ? kCameraInstallOk : result;
}

std::expected<std::unique_ptr<VcamOutput>, std::string> LinuxCameraSystem::open_system_output(
    const CameraInstall& /*install*/) {
  // The output finds the device by its label, so a device that comes back under another node
  // is still found. Its idle card is the one the camera library shows where a calling program
  // loads it.
  auto idle_card = [](uint32_t width, uint32_t height) {
    VcamFrame card{{}, width, height};
    qcam::RenderIdleCard(card.bytes, width, height,
                         [](std::string_view line) { log::warn(kLog, "[camera] {}", trim(line)); });
    return card;
  };
  return std::make_unique<V4l2Output>(machine_.devices, clock_, std::move(idle_card));
}

}  // namespace tolvera
