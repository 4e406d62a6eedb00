#include "shell/cli.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/build_info.hpp"
#include "base/logfile.hpp"
#include "base/text.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/first_frame.hpp"
#include "platform/linux/backends.hpp"
#include "platform/services.hpp"
#include "shell/app.hpp"
#include "shell/camera_cli.hpp"
#include "shell/vbcable.hpp"

namespace tolvera {
namespace {

std::string lossy_utf8(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) append_utf8(out, decode_utf8(raw, pos));
  return out;
}

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
  for (const auto& a : args)
    if (a == wanted) return true;
  return false;
}

}  // namespace

std::string cli_usage() {
  return "Usage: tolvera_translate [--at-login] [tolvera://LINK]\n"
         "       tolvera_translate --list-devices\n"
         "       tolvera_translate --install-virtual-mic\n"
         "       tolvera_translate --label-cable [--dry-run] [--elevated]\n"
         "       tolvera_translate --install-camera | --uninstall-camera | --camera-status |\n"
         "                         --camera-list | --camera-test\n"
         "       tolvera_translate --install-driver | --uninstall-driver | --driver-status |\n"
         "                         --driver-tone [HZ]\n"
         "\n"
         "Without a switch Tolvera Translate starts; a link goes to the running program.\n"
         "  --at-login  as the desktop starts it at sign-in (\"Start with the computer\")\n"
         "  --version   print the version and exit\n"
         "  -h, --help  show this text and exit\n";
}

CliModes default_cli_modes() {
  // A mode runs once per process and builds the one bundle of that process.
  auto report = [] {
    auto services = platform::linux_services();
    // The report lists an unreachable server as no devices: say why on standard error.
    if (auto probe = services->audio().devices(AudioDirection::Input); !probe)
      platform::write_stderr(fmt::format("the sound server did not answer: {}\n", probe.error()));
    DeviceMemory memory;
    return build_device_report({services->audio(), memory});
  };
  auto camera = [](const std::vector<std::string>& args) -> std::optional<int> {
    if (!camera_cli_mode(args)) return std::nullopt;
    CameraCliEnv env = linux_camera_cli_env();
    return camera_cli(args, env);
  };
  return {report, camera, &label_cable_cli, &install_virtual_mic_cli, &driver_cli};
}

std::string device_report_output(const DeviceReport& report) {
  try {
    return device_report_to_json_text(report, 2) + "\n";
  } catch (...) {
    return "\n";
  }
}

std::optional<int> exit_code_channel(const platform::Environment& env) {
  auto text = env.var(kExitCodeChannelVariable);
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos ||
      text->size() > 9)
    return std::nullopt;
  return std::stoi(*text);
}

CliDecision dispatch_command_line(const std::vector<std::string>& raw_args, const CliModes& modes) {
  CliDecision decision;
  if (has_arg(raw_args, "--list-devices")) {
    decision.kind = CliDecision::Kind::ListDevices;
    decision.output = device_report_output(modes.device_report());
    return decision;
  }
  for (const auto& raw : raw_args) decision.args.push_back(lossy_utf8(raw));
  const auto& args = decision.args;
  decision.kind = CliDecision::Kind::Exit;
  if (auto code = modes.camera(args)) {
    decision.exit_code = *code;
    return decision;
  }
  if (has_arg(args, "--label-cable")) {
    decision.exit_code = modes.label_cable(args);
    return decision;
  }
  if (has_arg(args, "--install-virtual-mic")) {
    decision.exit_code = modes.install_virtual_mic();
    return decision;
  }
  if (auto code = modes.driver(args)) {
    decision.exit_code = *code;
    return decision;
  }
  if (has_arg(args, "--help") || has_arg(args, "-h")) {
    decision.output = cli_usage();
    return decision;
  }
  if (has_arg(args, "--version")) {
    decision.output = fmt::format("{} {}\n", kProductName, kAppVersion);
    return decision;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with('-') && args[i] != platform::kAtLoginSwitch) {
      decision.error_output = fmt::format("unknown option: {}\n\n{}", args[i], cli_usage());
      decision.exit_code = 2;
      return decision;
    }
  }
  decision.kind = CliDecision::Kind::RunApp;
  return decision;
}

int cli_main(int argc, char** argv) {
  platform::adopt_launch();
  platform::reserve_standard_streams();
  std::vector<std::string> raw;
  for (int i = 0; i < argc; ++i) raw.emplace_back(argv[i]);
  CliDecision decision = dispatch_command_line(raw, default_cli_modes());
  switch (decision.kind) {
    case CliDecision::Kind::ListDevices:
      // No standard output, or a reader that went away: the text is dropped without error.
      platform::write_stdout(decision.output);
      return 0;
    case CliDecision::Kind::Exit:
      std::fflush(stdout);
      platform::write_stdout(decision.output);
      platform::write_stderr(decision.error_output);
      // The exit status keeps the low byte only; the whole code goes to the side channel.
      if (auto fd = exit_code_channel(*platform::process_environment()))
        platform::write_descriptor(*fd, fmt::format("{}\n", decision.exit_code));
      std::exit(decision.exit_code);
    case CliDecision::Kind::RunApp:
      break;
  }
  run_app(std::move(decision.args));
}

}  // namespace tolvera
