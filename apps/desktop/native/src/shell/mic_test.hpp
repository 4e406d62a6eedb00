#pragma once
// The microphone test: a noise take and a voice take on a chosen microphone, the voice rated
// against the noise with the engine's quality measure and kept at 16 kHz for playback. The
// takes live in one managed state (`MicTestSlot`) until cleared, and belong to one device,
// capture rate and direct-capture setting: a take made otherwise starts the record afresh.
//
// Thread contract: record and play block (blocking pool); clear runs on the main thread. The
// slot's lock is never held while recording or playing, nor together with a take buffer's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices.hpp"
#include "audio/quality.hpp"
#include "base/sync.hpp"
#include "platform/clock.hpp"

namespace tolvera {

struct MicTestState {
  std::vector<int16_t> noise;  // at the capture rate
  std::vector<int16_t> voice;  // at 16 kHz
  std::string deviceName;
  uint32_t rate = 0;
  bool raw = false;
};

// Managed state: the takes kept between the commands; none at start and after a clear.
struct MicTestSlot {
  Guarded<std::optional<MicTestState>> state;
};

struct MicTestResult {
  std::string device;
  float levelDb = -180.0f;
  std::optional<MicQuality> reading;
  bool noSpeech = false;
};

// Records `seconds` (1 .. 10) on `device` (blank: the default input). `phase` "noise" keeps
// the take as the room's noise; any other phase is a voice take, rated and kept for playback.
// A microphone lost during the take fails the test and leaves the takes as they were.
std::expected<MicTestResult, std::string> mic_test_record_blocking(
    MicTestSlot& slot, AudioDevices audio, platform::Clock& clock, std::string_view device,
    std::string_view phase, float seconds, bool raw);
// Plays the voice take on `output`; "nothing_recorded" without one.
std::expected<float, std::string> mic_test_play_blocking(MicTestSlot& slot, AudioDevices audio,
                                                         platform::Clock& clock,
                                                         std::string_view output);
void mic_test_clear(MicTestSlot& slot);

// The RMS level of a take in dBFS; -180 for none.
float mic_take_level_db(const std::vector<int16_t>& take);

std::string write_mic_test_result(const MicTestResult& result);

}  // namespace tolvera
