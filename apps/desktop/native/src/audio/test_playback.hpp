#pragma once
// One-off playback of a finished block of 16 kHz mono audio on an output of the user's
// choice, for the microphone tests, the calibration's takes and the speaker check's chime;
// and the device choice every test shares.
//
// Thread contract: every function blocks (device lookups, the playback itself) and runs on
// a blocking-pool thread. Nothing outlives a call: each playback opens its own stream.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices.hpp"
#include "platform/clock.hpp"

namespace tolvera {

// A name that is blank after trimming picks the default device (a virtual-cable default is
// replaced by a real one). Errors: "saída: {}" / "microfone: {}" with the lookup's text.
std::expected<AudioDevicePtr, std::string> pick_output_device(AudioDevices audio,
                                                              std::string_view name);
std::expected<AudioDevicePtr, std::string> pick_input_device(AudioDevices audio,
                                                             std::string_view name);

// Plays `samples` once on `output` and returns the seconds they last (their count / 16000)
// once the stream has taken them, or after their length plus 2 s when the device stalls.
// Error "nothing_recorded" for no samples (no device is touched), else the device's or the
// stream's error text. `clock` paces the wait.
std::expected<float, std::string> play_recorded_samples(AudioDevices audio, platform::Clock& clock,
                                                        std::string_view output,
                                                        std::span<const int16_t> samples);

inline constexpr size_t kTestSoundSamples = 13440;  // 0.84 s at 16 kHz
// The chime: three decaying tones of 0.28 s (C5, E5, G5) back to back.
std::vector<int16_t> test_sound_samples();
// The chime on the default output.
std::expected<float, std::string> play_test_sound_blocking(AudioDevices audio,
                                                           platform::Clock& clock);

}  // namespace tolvera
