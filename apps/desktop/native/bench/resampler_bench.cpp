// Our streaming resampler against libsamplerate's fastest converter (SRC_LINEAR) on the same
// 20 ms blocks, both ways between 48 kHz and 16 kHz. The reference works on floats, so its
// time includes the 16-bit conversions a drop-in replacement would need.
//
// Counters: ours_ns and libsamplerate_ns per block, and speedup = libsamplerate / ours
// (at least 1 expected: ours is the simpler filter).
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio/dsp.hpp"

namespace {

using tolvera::Resampler;

constexpr int kBlocksPerIteration = 64;

std::vector<int16_t> speechlike_block(uint32_t rate) {
  std::vector<int16_t> block(rate / 50);
  for (size_t i = 0; i < block.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    block[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 220 * t) +
                                    3000 * std::sin(2 * M_PI * 1870 * t));
  }
  return block;
}

void BM_Resample(benchmark::State& state, uint32_t in_rate, uint32_t out_rate) {
  using Clock = std::chrono::steady_clock;
  const std::vector<int16_t> block = speechlike_block(in_rate);

  Resampler ours = tolvera::resampler_new(in_rate, out_rate);
  std::vector<int16_t> ours_out;
  ours_out.reserve(tolvera::resample_max_output(ours, block.size()));

  int error = 0;
  SRC_STATE* src = src_new(SRC_LINEAR, 1, &error);
  if (src == nullptr) {
    state.SkipWithError(src_strerror(error));
    return;
  }
  std::vector<float> ref_in(block.size());
  std::vector<float> ref_out(block.size() * 4 + 16);
  std::vector<int16_t> ref_out_i16(ref_out.size());
  SRC_DATA data{};
  data.src_ratio = static_cast<double>(out_rate) / in_rate;

  double ours_ns = 0, ref_ns = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int b = 0; b < kBlocksPerIteration; ++b) {
      tolvera::resample_i16_into(ours, block, ours_out);
      benchmark::DoNotOptimize(ours_out.data());
    }
    const auto t1 = Clock::now();
    for (int b = 0; b < kBlocksPerIteration; ++b) {
      src_short_to_float_array(block.data(), ref_in.data(), static_cast<int>(block.size()));
      data.data_in = ref_in.data();
      data.input_frames = static_cast<long>(block.size());
      data.data_out = ref_out.data();
      data.output_frames = static_cast<long>(ref_out.size());
      src_process(src, &data);
      src_float_to_short_array(ref_out.data(), ref_out_i16.data(),
                               static_cast<int>(data.output_frames_gen));
      benchmark::DoNotOptimize(ref_out_i16.data());
    }
    const auto t2 = Clock::now();
    const double ours_iter = std::chrono::duration<double, std::nano>(t1 - t0).count();
    ours_ns += ours_iter;
    ref_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    blocks += kBlocksPerIteration;
    state.SetIterationTime(ours_iter * 1e-9);
  }
  src_delete(src);

  state.SetItemsProcessed(blocks * static_cast<int64_t>(block.size()));
  state.counters["ours_ns"] = ours_ns / static_cast<double>(blocks);
  state.counters["libsamplerate_ns"] = ref_ns / static_cast<double>(blocks);
  state.counters["speedup"] = ref_ns / ours_ns;
}

BENCHMARK_CAPTURE(BM_Resample, 48k_to_16k, 48000u, 16000u)->UseManualTime();
BENCHMARK_CAPTURE(BM_Resample, 16k_to_48k, 16000u, 48000u)->UseManualTime();
BENCHMARK_CAPTURE(BM_Resample, 44k1_to_16k, 44100u, 16000u)->UseManualTime();
BENCHMARK_CAPTURE(BM_Resample, 16k_to_44k1, 16000u, 44100u)->UseManualTime();

}  // namespace
