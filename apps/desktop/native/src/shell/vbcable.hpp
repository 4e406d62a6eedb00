#pragma once
// The virtual cable (the virtual microphone) and the product's own audio driver: install,
// relabel and status, from the application or the command line.

#include <optional>
#include <string>
#include <vector>

namespace tolvera {

// `--label-cable` (options `--dry-run`, `--elevated`): relabels the cable's endpoints, prints
// the result and returns the exit code.
int label_cable_cli(const std::vector<std::string>& args);

// `--install-virtual-mic`: installs the cable, prints the outcome and returns the exit code.
int install_virtual_mic_cli();

// The driver modes (`--install-driver`, `--uninstall-driver`, `--driver-status`,
// `--driver-tone`). None when no driver switch is present.
std::optional<int> driver_cli(const std::vector<std::string>& args);

}  // namespace tolvera
