#include "shell/camera_cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/vcam/capture.hpp"
#include "engine/vcam/sink.hpp"
#include "platform/console.hpp"
#include "platform/linux/backends.hpp"
#include "settings/languages.hpp"
#include "shell/camera_install.hpp"
#include "shell/camera_test.hpp"
#include "shell/vbcable.hpp"

namespace tolvera {
namespace {

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

std::string kind_line(uint8_t kind) {
  return fmt::format("{} {}\n", camera_error_name(kind), camera_support_code(kind));
}

std::string dump_pretty(const nlohmann::json& value) {
  // Device names come from drivers: text that is not UTF-8 is shown repaired, not refused.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<std::string> format_texts(platform::CameraCapture& cameras, const std::string& id) {
  platform::CameraFormatRequest unchanged;
  unchanged.kind = platform::CameraFormatRequest::Kind::Unchanged;
  auto device = cameras.open(webcam_id(id), unchanged);
  if (!device) return {"error: " + device.error()};
  auto formats = (*device)->formats();
  (*device)->stop_stream();
  device->reset();
  if (!formats) return {"error: " + formats.error()};
  std::vector<std::string> out;
  for (const auto& format : *formats) out.push_back(camera_format_text(format));
  return out;
}

int leave(CameraCliEnv& env, int code) {
  return env.elevated_exit ? env.elevated_exit(code) : code;
}

}  // namespace

std::optional<CameraCliMode> camera_cli_mode(const std::vector<std::string>& args) {
  static constexpr std::pair<std::string_view, CameraCliMode> kOrder[] = {
      {"--install-camera", CameraCliMode::Install},
      {"--uninstall-camera", CameraCliMode::Uninstall},
      {"--camera-status", CameraCliMode::Status},
      {"--camera-list", CameraCliMode::List},
      {"--camera-test", CameraCliMode::Test}};
  for (const auto& [name, mode] : kOrder)
    if (has_arg(args, name)) return mode;
  return std::nullopt;
}

int camera_install_mode(const std::vector<std::string>& args, CameraInstallOps& ops,
                        const std::function<void(std::string_view)>& print) {
  const bool mic = has_arg(args, "--install-virtual-mic");
  const bool driver = has_arg(args, "--install-driver");
  if (!ops.is_process_elevated()) {
    std::vector<std::string> switches = {"--install-camera"};
    if (mic) switches.emplace_back("--install-virtual-mic");
    if (driver) switches.emplace_back("--install-driver");
    const ElevatedRun run = ops.run_elevated(switches);
    if (run.code == 21) return driver ? 221 : mic ? 211 : 200;
    return static_cast<int>(run.code);
  }
  const uint8_t kind = ops.install_camera();
  // The own audio driver does not exist in this system: its part is the install's
  // "unsupported" answer, and the cable is left alone whenever the driver is asked for.
  const int companion = driver ? 25 : mic ? ops.install_virtual_mic() : 0;
  if (kind == kCameraOk) {
    print("camera ok\n");
    return companion;
  }
  print("camera " + kind_line(kind));
  return 100 * (kind + 1) + companion;
}

int camera_uninstall_mode(CameraInstallOps& ops,
                          const std::function<void(std::string_view)>& print) {
  uint8_t kind = 6;
  if (!ops.is_process_elevated()) {
    const ElevatedRun run = ops.run_elevated({"--uninstall-camera"});
    if (run.code == 0) {
      print("ok\n");
      return 0;
    }
    if (run.code >= 30 && run.code <= 37) {
      kind = static_cast<uint8_t>(run.code - 30);
    } else if (run.code == 21) {
      kind = 1;
    }
  } else {
    const uint8_t result = ops.uninstall_camera();
    if (result == kCameraOk) {
      print("ok\n");
      return 0;
    }
    if (result <= 7) kind = result;
  }
  print(kind_line(kind));
  return 30 + kind;
}

std::pair<std::string, int> camera_status_document(const CameraStatusFacts& facts) {
  const CameraSupport& s = facts.support;
  auto number_or_null = [](const std::optional<uint32_t>& n) {
    return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
  };
  nlohmann::json doc = nlohmann::json::object();
  doc["supported"] = s.supported;
  doc["installed"] = s.installed;
  doc["backend"] = backend_text(s.backend);
  doc["needsApproval"] = s.needs_approval;
  doc["version"] = number_or_null(s.version);
  doc["bundledVersion"] = number_or_null(s.bundled_version);
  doc["updateAvailable"] = s.update_available;
  doc["windowsBuild"] = facts.windows_build;
  doc["arch"] = facts.arch;
  doc["privacyDenied"] = facts.privacy_denied;
  if (facts.record) {
    doc["dir"] = facts.record->dir;
    doc["mode"] = facts.record->mode;
  }
  return {dump_pretty(doc), s.installed ? 0 : 1};
}

std::string camera_format_text(const platform::CameraFormat& format) {
  return fmt::format("{} {}x{}@{}", format.pixel_format, format.width, format.height, format.fps);
}

std::string camera_list_document(platform::CameraCapture& cameras, bool formats) {
  nlohmann::json list = nlohmann::json::array();
  if (auto devices = cameras.list()) {
    for (const auto& device : *devices) {
      nlohmann::json entry = nlohmann::json::object();
      entry["id"] = std::to_string(device.index);
      entry["name"] = device.name;
      const bool own = is_own_device_name(device.name);
      entry["own"] = own;
      if (formats && !own)
        entry["formats"] = json_string_array(format_texts(cameras, entry["id"].get<std::string>()));
      list.push_back(std::move(entry));
    }
  }
  return dump_pretty(list);
}

std::optional<int> camera_cli(const std::vector<std::string>& args, CameraCliEnv& env) {
  const auto mode = camera_cli_mode(args);
  if (!mode) return std::nullopt;
  // The status, list and test modes write to the terminal that started the program as they
  // are; a console of the parent's to attach to exists only where programs start without one.
  switch (*mode) {
    case CameraCliMode::Install:
      return leave(env, camera_install_mode(args, env.install, env.print));
    case CameraCliMode::Uninstall:
      return leave(env, camera_uninstall_mode(env.install, env.print));
    case CameraCliMode::Status: {
      auto [doc, code] = camera_status_document(env.status_facts());
      env.print(doc);
      return code;
    }
    case CameraCliMode::List:
      env.print(camera_list_document(*env.cameras, has_arg(args, "--formats")));
      return 0;
    case CameraCliMode::Test:
      return env.camera_test(args);
  }
  return std::nullopt;
}

CameraCliEnv linux_camera_cli_env() {
  CameraCliEnv env;
  std::shared_ptr<const platform::Environment> process = platform::process_environment();
  auto machine = std::make_shared<const CameraMachine>(linux_camera_machine(process));
  env.install.is_process_elevated = [machine] { return machine->elevated; };
  env.install.run_elevated = [machine](const std::vector<std::string>& switches) {
    return run_elevated(*machine, switches);
  };
  env.install.install_camera = [machine] { return install_camera(*machine); };
  env.install.uninstall_camera = [machine] { return uninstall_camera(*machine); };
  env.install.install_virtual_mic = [] { return install_virtual_mic_cli(); };
  // Only a child that pkexec started writes the side channel; any other process exits as is.
  env.elevated_exit = [process](int code) { return elevated_exit_code(*process, code); };
  env.status_facts = [machine] {
    CameraStatusFacts facts;
    facts.support = camera_support_status(*machine);
    facts.privacy_denied = webcam_privacy_denied(*machine);
    if (auto record = camera_install_record(*machine))
      facts.record = CameraStatusFacts::Record{record->dir, record->mode};
    facts.windows_build = platform::make_linux_processes()->windows_build_number();
    facts.arch = std::string(camera_arch());
    return facts;
  };
  env.cameras = platform::make_v4l2_camera_capture();
  env.print = [](std::string_view text) { platform::write_stdout(text); };
  env.camera_test = [cameras = env.cameras, print = env.print](const std::vector<std::string>& a) {
    CameraTestEnv test{cameras, platform::make_system_clock(), print};
    return camera_test(a, test);
  };
  return env;
}

}  // namespace tolvera
