#pragma once
// Whether sound arrives on the virtual microphone the calling program records: a short
// listen on the first input named as the product's own ("tolvera mic", as in "Tolvera
// Microfone") or the vendor cable's recording side ("cable output").
//
// Thread contract: blocks for the probe (0.6 s) plus the device's opening; blocking pool.

#include <expected>
#include <string>

#include "audio/devices.hpp"
#include "platform/clock.hpp"

namespace tolvera {

// Louder than this block RMS (16-bit scale, about -64 dBFS) counts as sound.
inline constexpr float kVirtualMicThreshold = 20.0f;

// Error "no_virtual_mic" when no input carries either name, else the probe's error text.
std::expected<bool, std::string> first_test_vmic_blocking(AudioDevices audio,
                                                          platform::Clock& clock);

}  // namespace tolvera
