#include "shell/vbcable.hpp"

#include <cstdio>
#include <string_view>

namespace tolvera {
namespace {

constexpr std::string_view kDriverSwitches[] = {"--install-driver", "--uninstall-driver",
                                                "--driver-status", "--driver-tone"};

int not_available(std::string_view mode, std::string_view what) {
  std::printf("%.*s: %.*s is not available in this build\n", static_cast<int>(mode.size()),
              mode.data(), static_cast<int>(what.size()), what.data());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int label_cable_cli(const std::vector<std::string>&) {
  return not_available("--label-cable", "relabelling the virtual cable");
}

int install_virtual_mic_cli() {
  return not_available("--install-virtual-mic", "installing the virtual microphone");
}

std::optional<int> driver_cli(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    for (std::string_view sw : kDriverSwitches)
      if (arg == sw) return not_available(sw, "the audio driver");
  return std::nullopt;
}

}  // namespace tolvera
