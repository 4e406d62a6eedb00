#include "shell/camera_install.hpp"

#include <cstdio>
#include <string_view>

namespace tolvera {
namespace {

constexpr std::string_view kCameraSwitches[] = {
    "--install-camera", "--uninstall-camera", "--camera-status", "--camera-list", "--camera-test"};

}  // namespace

std::optional<int> camera_cli(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    for (std::string_view sw : kCameraSwitches) {
      if (arg == sw) {
        // The camera drivers are not built yet: the mode answers honestly and fails.
        std::printf("%.*s: the virtual camera is not available in this build\n",
                    static_cast<int>(sw.size()), sw.data());
        std::fflush(stdout);
        return 1;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tolvera
