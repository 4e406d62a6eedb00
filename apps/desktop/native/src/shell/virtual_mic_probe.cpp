#include "shell/virtual_mic_probe.hpp"

#include <chrono>

#include "audio/streams.hpp"
#include "base/text.hpp"
#include "engine/supervisor/call_capture.hpp"

namespace tolvera {

std::expected<bool, std::string> first_test_vmic_blocking(AudioDevices audio,
                                                          platform::Clock& clock) {
  AudioDevicePtr chosen;
  for (NamedDevice& input : list_named_inputs(audio)) {
    const std::string name = to_lower(input.name);
    if (name.find("tolvera mic") != std::string::npos ||
        name.find("cable output") != std::string::npos) {
      chosen = std::move(input.device);
      break;
    }
  }
  if (!chosen) return std::unexpected(std::string("no_virtual_mic"));
  auto level = open_level_probe(chosen, std::chrono::milliseconds(600), clock);
  if (!level) return std::unexpected(std::move(level.error()));
  return *level > kVirtualMicThreshold;
}

}  // namespace tolvera
