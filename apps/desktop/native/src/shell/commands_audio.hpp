#pragma once
// The audio device, virtual microphone and own-driver commands of the pages: device list,
// device check, input probe, cable status and install, combined virtual-audio status, driver
// install. The blocking parts are here for the commands and their tests.
//
// Thread contract: the blocking parts run on the blocking pool (never the main thread).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices.hpp"
#include "platform/clock.hpp"
#include "platform/sound_modules.hpp"
#include "settings/record.hpp"
#include "shell/device_warnings.hpp"
#include "shell/vbcable.hpp"

namespace tolvera {

// The sound server's modules for the cable commands, as a managed state; without one the
// commands use the session's own server.
struct CableModules {
  std::shared_ptr<platform::SoundModules> modules;
};

// The loudest block's RMS (16-bit scale) of an input over 0.6 s; `spec` empty: the default.
std::expected<float, std::string> probe_input_blocking(AudioDevices audio, std::string_view spec,
                                                       platform::Clock& clock);

// "<reason>\x1f<code>"
std::string cable_failure_text(uint8_t kind);
std::string driver_failure_text(uint8_t kind);

}  // namespace tolvera
