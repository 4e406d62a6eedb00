#pragma once
// The echo test: does the chosen output reach the chosen microphone? The microphone records
// a moment of quiet, then a 1.2 s sweep plays; the loudest 0.3 s during and after it against
// the quiet before it is the rise, and the rise gives the verdict.
//
// Thread contract: blocks about 3 s (blocking pool); each run owns its streams and buffers.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices.hpp"
#include "platform/clock.hpp"

namespace tolvera {

struct EchoTestResult {
  std::string output;
  float riseDb = 0;
  std::string verdict;  // "strong", "some", "none"
};

// Errors "microfone: {}", "saída: {}", "formato não suportado: {}", the streams' texts.
std::expected<EchoTestResult, std::string> mic_test_echo_blocking(AudioDevices audio,
                                                                  platform::Clock& clock,
                                                                  std::string_view input,
                                                                  std::string_view output);

// The level of a run in dBFS; -180 for none.
float echo_level_db(std::span<const int16_t> samples);
// The rise of the loudest 0.3 s from `mark` on over the quiet before it (the first 0.1 s
// skipped), at `rate`; never below 0.
float echo_rise_db(std::span<const int16_t> captured, size_t mark, uint32_t rate);
std::string_view echo_verdict(float rise_db);
// The 1.2 s sweep from 300 Hz to 3 kHz at 16 kHz.
std::vector<int16_t> echo_sweep();

std::string write_echo_test_result(const EchoTestResult& result);

}  // namespace tolvera
