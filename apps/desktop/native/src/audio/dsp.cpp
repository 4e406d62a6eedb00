// Resampling and take measurements.
#include "audio/dsp.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "audio/streams.hpp"

namespace tolvera {
namespace {

// Round half away from zero for values between two 16-bit samples (always in range).
int16_t round_between_samples(double v) {
  auto t = static_cast<int32_t>(v);  // truncates toward zero
  const double d = v - static_cast<double>(t);
  if (d >= 0.5)
    ++t;
  else if (d <= -0.5)
    --t;
  return static_cast<int16_t>(std::clamp(t, -32768, 32767));
}

// IEEE total order, so a NaN level cannot break the sort.
bool total_order_less(float a, float b) {
  auto key = [](float f) {
    int32_t k = std::bit_cast<int32_t>(f);
    return k ^ ((k >> 31) & 0x7fffffff);
  };
  return key(a) < key(b);
}

// Index of a percentile in a sorted list of `count` (> 0) values.
size_t percentile_index(size_t count, float share) {
  const float at = std::round(static_cast<float>(count - 1) * share);
  const size_t idx = at <= 0.0f ? 0 : static_cast<size_t>(at);
  return std::min(idx, count - 1);
}

// Fixed room for one value per history block of the longest history: measuring runs once a
// second on the processing thread, which must not allocate.
struct Levels {
  std::array<float, kVoiceHistoryLimitMax> values;
  size_t size = 0;
  void push(float v) { values[size++] = v; }
  // The value a full sort would put at the percentile's index; the list is not empty.
  float percentile(float share) {
    const auto at = static_cast<ptrdiff_t>(percentile_index(size, share));
    std::nth_element(values.begin(), values.begin() + at,
                     values.begin() + static_cast<ptrdiff_t>(size), total_order_less);
    return values[static_cast<size_t>(at)];
  }
};

}  // namespace

Resampler resampler_new(uint32_t in_rate, uint32_t out_rate) {
  in_rate = std::max<uint32_t>(in_rate, 1);
  out_rate = std::max<uint32_t>(out_rate, 1);
  Resampler r;
  r.inRate = in_rate;
  r.outRate = out_rate;
  r.factor = in_rate % out_rate == 0 ? in_rate / out_rate : 0;
  r.ratio = static_cast<double>(in_rate) / static_cast<double>(out_rate);
  if (r.factor > 1) r.pending.reserve(r.factor);
  return r;
}

size_t resample_max_output(const Resampler& r, size_t n) {
  if (r.inRate == r.outRate) return n;
  if (r.factor > 1) return (r.pending.size() + n) / r.factor;
  return static_cast<size_t>(std::ceil(static_cast<double>(n) / r.ratio)) + 2;
}

void resample_i16_into(Resampler& r, std::span<const int16_t> input, std::vector<int16_t>& out) {
  out.clear();
  const size_t n = input.size();
  if (r.inRate == r.outRate) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  if (r.factor > 1) {
    // Groups run over the carried samples followed by the new ones.
    const size_t p = r.pending.size();
    const size_t total = p + n;
    const size_t groups = total / r.factor;
    auto at = [&](size_t k) -> int32_t { return k < p ? r.pending[k] : input[k - p]; };
    for (size_t g = 0; g < groups; ++g) {
      int32_t sum = 0;
      for (size_t k = g * r.factor; k < (g + 1) * r.factor; ++k) sum += at(k);
      out.push_back(static_cast<int16_t>(sum / static_cast<int32_t>(r.factor)));
    }
    if (groups == 0) {
      r.pending.insert(r.pending.end(), input.begin(), input.end());
    } else {
      // A whole group is longer than the carried part, so only new samples remain.
      r.pending.assign(input.begin() + static_cast<ptrdiff_t>(groups * r.factor - p), input.end());
    }
    return;
  }
  if (n == 0) return;
  // The read position advances in 64-bit floats and is carried from call to call as is.
  const double last_index = static_cast<double>(n - 1);
  double pos = r.position;
  // Silence after silence interpolates to silence: most of a player's blocks, spared the
  // arithmetic. The position advances exactly as below.
  if (r.last == 0 && std::ranges::all_of(input, [](int16_t s) { return s == 0; })) {
    size_t count = 0;
    for (; pos <= last_index; pos += r.ratio) ++count;
    out.resize(count, 0);
    r.position = pos - static_cast<double>(n);
    return;
  }
  while (pos <= last_index) {
    const double whole = std::floor(pos);
    const auto i = static_cast<ptrdiff_t>(whole);  // -1 for a position carried below 0
    double a = i < 0 ? static_cast<double>(r.last) : static_cast<double>(input[i]);
    const double frac = pos - whole;
    if (frac > 0) a = a + frac * (static_cast<double>(input[i + 1]) - a);
    out.push_back(round_between_samples(a));
    pos += r.ratio;
  }
  r.position = pos - static_cast<double>(n);
  r.last = input[n - 1];
}

std::vector<int16_t> resample_i16(Resampler& r, std::span<const int16_t> input) {
  std::vector<int16_t> out;
  out.reserve(resample_max_output(r, input.size()));
  resample_i16_into(r, input, out);
  return out;
}

namespace {

std::optional<float> noise_floor(const VoiceMeter& meter) {
  if (meter.history.empty()) return std::nullopt;
  Levels levels;
  for (const auto& b : meter.history) levels.push(b.db);
  return levels.percentile(0.1f);
}

std::optional<float> noise_estimate(const VoiceMeter& meter) {
  const std::optional<float> floor = noise_floor(meter);
  if (!floor || !meter.hasDetector) return floor;
  Levels quiet;
  for (const auto& b : meter.history)
    if (!b.voice) quiet.push(b.db);
  // Too few blocks without voice to trust their spread.
  if (quiet.size < 20) return floor;
  return quiet.percentile(0.25f);
}

// Calls `each(db, clip)` for the blocks that count as speech, in history order.
template <class Each>
void for_speech_blocks(const VoiceMeter& meter, Each each) {
  const std::optional<float> floor = noise_floor(meter);
  if (!floor) return;
  const float above = meter.hasDetector ? *floor + 6.0f : *floor + 9.0f;
  for (const auto& b : meter.history) {
    const bool counts = meter.hasDetector ? (b.voice && b.db > above) : b.db > above;
    if (counts) each(b.db, b.clip);
  }
}

}  // namespace

std::optional<float> meter_noise_floor(const VoiceMeter& meter) {
  return noise_floor(meter);
}

std::optional<float> meter_noise_estimate(const VoiceMeter& meter) {
  return noise_estimate(meter);
}

std::vector<std::pair<float, bool>> meter_speech_blocks(const VoiceMeter& meter) {
  std::vector<std::pair<float, bool>> speech;
  for_speech_blocks(meter, [&](float db, bool clip) { speech.emplace_back(db, clip); });
  return speech;
}

std::optional<MicQuality> measure_take(const VoiceMeter& meter) {
  if (meter.history.size() < 80) return std::nullopt;
  const std::optional<float> noise = noise_estimate(meter);
  if (!noise) return std::nullopt;
  Levels levels;
  size_t clipped_blocks = 0;
  for_speech_blocks(meter, [&](float db, bool clip) {
    levels.push(db);
    if (clip) ++clipped_blocks;
  });
  if (levels.size < 40) return std::nullopt;

  const size_t n = levels.size;
  MicQuality q;
  q.clipped = static_cast<float>(clipped_blocks) / static_cast<float>(n);
  q.voiceDb = levels.percentile(0.8f);
  q.noiseDb = *noise;
  q.snrDb = q.voiceDb - q.noiseDb;
  q.speechS = static_cast<float>(n) * 0.02f;
  // Without the system's processing the noise floor sits higher for the same usable voice.
  const float poor_snr = meter.raw ? 15.0f : 22.0f;
  const float fair_snr = meter.raw ? 21.0f : 30.0f;
  if (q.clipped > 0.05f) {
    q.level = MicLevel::Fair, q.reason = MicReason::Clip;
  } else if (q.voiceDb < -42.0f) {
    q.level = MicLevel::Poor, q.reason = MicReason::Quiet;
  } else if (q.snrDb < poor_snr) {
    q.level = MicLevel::Poor, q.reason = MicReason::Noise;
  } else if (q.voiceDb < -34.0f) {
    q.level = MicLevel::Fair, q.reason = MicReason::Quiet;
  } else if (q.snrDb < fair_snr) {
    q.level = MicLevel::Fair, q.reason = MicReason::Noise;
  } else {
    q.level = MicLevel::Good, q.reason = MicReason::None;
  }
  return q;
}

JoinedTakes join_good_takes(const std::map<uint32_t, CalibTake>& takes, uint32_t rate) {
  const auto gap = static_cast<size_t>(static_cast<float>(rate) * 0.3f);
  JoinedTakes joined;
  for (const auto& [index, take] : takes) {
    if (take.verdict != "good") continue;
    if (!joined.samples.empty()) joined.samples.insert(joined.samples.end(), gap, int16_t{0});
    joined.samples.insert(joined.samples.end(), take.samples.begin(), take.samples.end());
    joined.speechS += take.speechS;
  }
  return joined;
}

}  // namespace tolvera
