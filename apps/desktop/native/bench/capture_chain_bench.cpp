// Processing-thread work per 10 ms block at 48 kHz (canceller, meters, suppressor,
// resampling, chunking) against the bare canceller and suppressor calls on the same input.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "alloc_counter/alloc_counter.hpp"
#include "audio/capture_dsp.hpp"
#include "platform/clock.hpp"

namespace tolvera {
namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kBlock = 480;

std::vector<int16_t> speechish(size_t n, uint32_t rate, double seed) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[i] = static_cast<int16_t>(4000 * std::sin(2 * M_PI * 220 * t + seed) *
                                    (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                                300 * std::sin(2 * M_PI * 3170 * t));
  }
  return v;
}

void BM_ProcessingThreadBlock(benchmark::State& state) {
  auto [tx, rx] = frame_channel_new();
  auto flags = capture_flags_new(true, false, 0);
  flags->echoCancel = true;
  flags->noiseSuppression = true;
  auto echo = echo_ref_ring_new();
  auto clock = platform::make_system_clock();
  CaptureProcessor processor = capture_processor_new(
      kRate, capture_ctx_new(std::move(tx), flags, capture_meters_new(), nullptr, *clock), flags,
      echo);
  const auto mic = speechish(kRate, kRate, 0.0);
  const auto far = speechish(16000, 16000, 1.0);
  size_t pos = 0, far_pos = 0;
  auto step = [&] {
    {
      std::lock_guard lock(echo->mutex);
      for (size_t i = 0; i < 160; ++i)
        echo->samples.push_overwrite(far[(far_pos + i) % far.size()]);
    }
    far_pos += 160;
    capture_process_block(processor, std::span<const int16_t>(mic.data() + pos, kBlock));
    pos = (pos + kBlock) % mic.size();
    while (rx.try_receive()) {
    }
  };
  for (int i = 0; i < 300; ++i) step();  // past the first measurements and buffer growth
  test::reset_allocation_count();
  size_t blocks = 0;
  for (auto _ : state) {
    test::CountAllocations counting;
    step();
    ++blocks;
  }
  state.counters["allocs_per_block"] =
      static_cast<double>(test::allocation_count()) / static_cast<double>(blocks);
}
BENCHMARK(BM_ProcessingThreadBlock);

void BM_BareWebrtcCalls(benchmark::State& state) {
  auto canceller = webrtc_echo_canceller_new(kRate);
  auto suppressor = webrtc_noise_suppressor_new();
  const auto mic = speechish(kRate, kRate, 0.0);
  const auto far = speechish(16000, 16000, 1.0);
  std::vector<float> render(160), in(kBlock), out(kBlock), ns_in(kBlock);
  std::array<float, kSuppressorFrame> ns_out{};
  size_t pos = 0, far_pos = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 160; ++i) render[i] = far[(far_pos + i) % far.size()] / 32768.0f;
    far_pos += 160;
    canceller->process_render(render);
    canceller->set_stream_delay_ms(40);
    for (size_t i = 0; i < kBlock; ++i) in[i] = mic[pos + i] / 32768.0f;
    canceller->process_capture(in, out);
    for (size_t i = 0; i < kBlock; ++i) ns_in[i] = out[i] * 32768.0f;
    benchmark::DoNotOptimize(suppressor->process(
        std::span<const float, kSuppressorFrame>(ns_in.data(), kSuppressorFrame), ns_out));
    pos = (pos + kBlock) % mic.size();
  }
}
BENCHMARK(BM_BareWebrtcCalls);

}  // namespace
}  // namespace tolvera
