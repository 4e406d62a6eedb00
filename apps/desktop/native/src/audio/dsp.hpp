#pragma once
// Streaming rate conversion of mono 16-bit audio, and the rating of a recorded take from
// its level history.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/quality.hpp"

namespace tolvera {

struct VoiceMeter;  // audio/streams.hpp

// One direction of conversion, carried block after block so block edges do not click.
// An input rate that is an exact multiple of the output rate averages whole groups; any
// other pair interpolates linearly.
struct Resampler {
  std::vector<int16_t> pending;  // partial group carried to the next call (decimation)
  uint32_t factor = 0;           // inRate / outRate when a whole multiple, else 0
  double ratio = 1.0;            // inRate / outRate
  double position = 0.0;         // next read position relative to the next call's input
  uint32_t inRate = 0;
  uint32_t outRate = 0;
  int16_t last = 0;  // last input sample of the previous call (interpolation)
};

// A rate of 0 is taken as 1.
Resampler resampler_new(uint32_t in_rate, uint32_t out_rate);

std::vector<int16_t> resample_i16(Resampler& resampler, std::span<const int16_t> input);
// Same conversion into `out` (its old contents are replaced); allocates only when `out`
// lacks the capacity, so real-time callers reserve resample_max_output() once.
void resample_i16_into(Resampler& resampler, std::span<const int16_t> input,
                       std::vector<int16_t>& out);
// An upper bound on the samples one call with `n` inputs can produce.
size_t resample_max_output(const Resampler& resampler, size_t n);

// ---- Take measurements ----

// 10th-percentile block level; none for an empty history.
std::optional<float> meter_noise_floor(const VoiceMeter& meter);
// The noise level the verdict uses; none for an empty history.
std::optional<float> meter_noise_estimate(const VoiceMeter& meter);
// (level, clipped) of the blocks that count as speech, in history order.
std::vector<std::pair<float, bool>> meter_speech_blocks(const VoiceMeter& meter);
// None while the history holds too little speech to judge.
std::optional<MicQuality> measure_take(const VoiceMeter& meter);

// One rated reading of a calibration.
struct CalibTake {
  std::vector<int16_t> samples;  // at the capture rate, less a cut tail
  // "good", "none" (too little speech), "hot" (clipped), "low" (quiet), "noise", "cutEnd"
  // (ended by force mid-speech); only "good" takes are joined.
  std::string verdict;
  std::vector<float> blocksDb;  // one per 0.1 s window: its RMS level, or +1.0 when it clipped
  uint32_t idx = 0;
  float durationS = 0;
  float speechS = 0;
  float voiceDb = -90;
  float noiseDb = -90;
};

struct JoinedTakes {
  std::vector<int16_t> samples;
  float speechS = 0;
};

// The good takes in index order, 0.3 s of silence between them.
JoinedTakes join_good_takes(const std::map<uint32_t, CalibTake>& takes, uint32_t rate);

}  // namespace tolvera
