#pragma once
// The executable's entry: the command-line modes, else the application.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices.hpp"
#include "platform/env.hpp"

namespace tolvera {

// The modes the entry dispatches to; tests replace them.
struct CliModes {
  std::function<DeviceReport()> device_report;
  std::function<std::optional<int>(const std::vector<std::string>&)> camera;
  std::function<int(const std::vector<std::string>&)> label_cable;
  std::function<int()> install_virtual_mic;
  std::function<std::optional<int>(const std::vector<std::string>&)> driver;
};

CliModes default_cli_modes();

struct CliDecision {
  enum class Kind { ListDevices, Exit, RunApp };
  Kind kind = Kind::RunApp;
  int exit_code = 0;
  std::string output;             // what goes to standard output (a mode writes its own)
  std::string error_output;       // what goes to standard error
  std::vector<std::string> args;  // the arguments as text (program path first)
};

// Decides what the command line asks for, running the chosen mode. Arguments are compared
// byte for byte; ones that are not valid UTF-8 are passed on with U+FFFD in place of the bad
// bytes, so they match no switch. Without a mode, --help (or -h) prints the usage (exit 0)
// and any other argument beginning with "-" is refused with it (exit 2); other arguments,
// links among them, go to the application.
CliDecision dispatch_command_line(const std::vector<std::string>& raw_args, const CliModes& modes);

// What --help prints.
std::string cli_usage();

// The report as two-space indented JSON and one line break; a line break alone when it
// cannot be written.
std::string device_report_output(const DeviceReport& report);

// The process side channel of exit codes: a mode's whole exit code (install codes reach 825,
// past what an exit status holds) is written as decimal text and a line break to the
// descriptor this variable names, when the process was started with it.
inline constexpr std::string_view kExitCodeChannelVariable = "TOLVERA_EXIT_CODE_FD";
// The descriptor the variable names; none when it is unset or not a number.
std::optional<int> exit_code_channel(const platform::Environment& env);

// Returns 0 after --list-devices; every other mode ends the process with its own code, and
// the application never returns.
int cli_main(int argc, char** argv);

}  // namespace tolvera
