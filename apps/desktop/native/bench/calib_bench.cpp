// The calibration's measurements at their largest: measure_take over a full session meter
// (6,250 blocks, 125 s), the rating calib_end does over a 30 s take against such a session,
// and the capture callback's append per 10 ms block with its allocation count past the voice
// detector's first second (0 expected).
//
// Targets: measure_take ≤ 2 ms, calib_end ≤ 5 ms, append_allocs 0.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "alloc_counter/alloc_counter.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"
#include "shell/calib.hpp"

namespace {

using namespace tolvera;

// Speech-like levels: pauses at -65 dB, voiced stretches between -30 and -15 dB.
std::vector<VoiceBlock> session_blocks(size_t n) {
  std::vector<VoiceBlock> out;
  for (size_t i = 0; i < n; ++i) {
    const bool voiced = (i / 40) % 3 != 0;
    const float db = voiced ? -30.0f + static_cast<float>((i * 37) % 15) : -65.0f;
    out.push_back({db, voiced && i % 97 == 0, voiced});
  }
  return out;
}

VoiceMeter full_meter(size_t blocks) {
  VoiceMeter m = voice_meter_new_scored(48000, true);
  m.history.set_limit(kVoiceHistoryLimitMax);
  const auto b = session_blocks(blocks);
  m.history.assign(b.begin(), b.end());
  return m;
}

void BM_MeasureTakeFullSession(benchmark::State& state) {
  const VoiceMeter meter = full_meter(kVoiceHistoryLimitMax);
  for (auto _ : state) benchmark::DoNotOptimize(measure_take(meter));
}
BENCHMARK(BM_MeasureTakeFullSession)->Unit(benchmark::kMicrosecond);

// calib_end on a 30 s take of a session whose meters are full: the copies, the rating, the
// store.
void BM_CalibEnd(benchmark::State& state) {
  platform::fake::ManualClock clock;
  CalibSlot slot;
  auto capture = std::make_shared<CalibCapture>(clock, false);
  calib_capture_set_rate(*capture, 48000, false);
  {
    MutexLock lock(slot.mutex);
    slot.session.emplace();
    slot.session->capture = capture;
  }
  const auto take_blocks = session_blocks(1500);
  for (auto _ : state) {
    state.PauseTiming();
    (void)calib_begin(slot, 1);
    {
      auto s = capture->state.lock();
      s->recorded.assign(48000 * 30, 1000);
      s->blockLevels.assign(300, -20.0f);
      s->takeMeter.hasDetector = true;
      s->takeMeter.history.assign(take_blocks.begin(), take_blocks.end());
      const auto b = session_blocks(kVoiceHistoryLimitMax);
      s->sessionMeter.hasDetector = true;
      s->sessionMeter.history.assign(b.begin(), b.end());
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(calib_end(slot, 1, false));
  }
}
BENCHMARK(BM_CalibEnd)->Unit(benchmark::kMicrosecond);

// One 10 ms block at 48 kHz through the append, meters with their voice detector included.
void BM_CaptureAppend(benchmark::State& state) {
  platform::fake::ManualClock clock;
  auto capture = std::make_shared<CalibCapture>(clock, false);
  calib_capture_set_rate(*capture, 48000, false);
  std::vector<int16_t> block(480);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 0.13));
  size_t allocs = 0;
  size_t blocks = 0;
  for (auto _ : state) {
    // Past 125 s the recording stops; start over so every block is recorded.
    if (blocks % 12000 == 0) {
      state.PauseTiming();
      capture->state.lock()->recorded.clear();
      state.ResumeTiming();
    }
    test::reset_allocation_count();
    {
      test::CountAllocations count;
      calib_capture_append(*capture, block);
    }
    // The voice detector sets itself up during its first frames; steady state is what counts.
    if (blocks >= 100) allocs += test::allocation_count();
    ++blocks;
    clock.advance(std::chrono::milliseconds(10));
  }
  state.counters["append_allocs"] = static_cast<double>(allocs);
}
BENCHMARK(BM_CaptureAppend)->Unit(benchmark::kMicrosecond);

}  // namespace
