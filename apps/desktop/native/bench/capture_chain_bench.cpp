// Processing-thread work per 10 ms block at 48 kHz (meters, resampling, the engine's
// canceller and suppressor at 16 kHz, chunking) against the bare engine calls on the same
// input at 16 kHz.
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
  auto engine = webrtc_capture_engine_new();
  engine->set_stages(true, true);
  const auto mic = speechish(16000, 16000, 0.0);
  const auto far = speechish(16000, 16000, 1.0);
  std::vector<float> render(kEngineFrame), in(kEngineFrame), out(kEngineFrame);
  size_t pos = 0, far_pos = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kEngineFrame; ++i)
      render[i] = far[(far_pos + i) % far.size()] / 32768.0f;
    far_pos += kEngineFrame;
    engine->process_render(render);
    engine->set_stream_delay_ms(40);
    for (size_t i = 0; i < kEngineFrame; ++i) in[i] = mic[pos + i] / 32768.0f;
    engine->process_capture(in, out);
    benchmark::DoNotOptimize(engine->voice_probability());
    pos = (pos + kEngineFrame) % mic.size();
  }
}
BENCHMARK(BM_BareWebrtcCalls);

}  // namespace
}  // namespace tolvera
