// The player's work in the device callback: one 20 ms block (960 frames at 48 kHz stereo)
// mixed from three sources, through player_fill alone and through the float device callback
// with both reference rings on. The allocs_per_block counter counts heap allocations made
// inside the timed calls; the steady state must show 0.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "alloc_counter/alloc_counter.hpp"
#include "audio/player.hpp"
#include "audio/streams.hpp"

namespace {

using namespace tolvera;

constexpr uint32_t kRate = 48000;
constexpr size_t kFramesPerBlock = kRate / 50;

struct Rig {
  Rig() {
    for (int i = 0; i < 3; ++i) {
      queues.push_back(playback_queue_new());
      sources.push_back({queues.back(), output_gains_new(true, 0.8f + 0.1f * i, 1.0f)});
    }
    tone.resize(16000);
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] =
          static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
    refill();
  }
  void refill() {
    for (auto& q : queues)
      while (playback_queue_len(*q) < 16000 * 4) playback_queue_append(*q, tone);
  }
  bool low() { return playback_queue_len(*queues[0]) < kBlockSamples * 8; }

  std::vector<PlaybackQueuePtr> queues;
  std::vector<PlayerSource> sources;
  std::vector<int16_t> tone;
};

// Times `one_block` per iteration, topping the queues up outside the timing, and reports the
// allocations made inside the timed calls per block.
template <class F>
void run_blocks(benchmark::State& state, Rig& rig, F&& one_block) {
  one_block();  // the first period sizes the working space
  test::reset_allocation_count();
  int64_t blocks = 0;
  for (auto _ : state) {
    if (rig.low()) {
      state.PauseTiming();
      rig.refill();
      state.ResumeTiming();
    }
    {
      test::CountAllocations counting;
      one_block();
    }
    ++blocks;
  }
  state.SetItemsProcessed(blocks * static_cast<int64_t>(kFramesPerBlock));
  state.counters["allocs_per_block"] = static_cast<double>(test::allocation_count()) /
                                       static_cast<double>(std::max<int64_t>(blocks, 1));
}

void BM_PlayerFill(benchmark::State& state) {
  Rig rig;
  Player player = player_new(rig.sources, kRate, 2, nullptr, nullptr);
  std::vector<StereoFrame> out(kFramesPerBlock);
  run_blocks(state, rig, [&] {
    player_fill(player, out);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_PlayerFill);

void BM_OutputCallbackWithReferences(benchmark::State& state) {
  Rig rig;
  auto echo = echo_ref_ring_new();
  auto loop = loop_ref_ring_new();
  loop_ref_ring_reset(*loop, kRate);
  loop->enabled = true;
  Player player = player_new(rig.sources, kRate, 2, echo, loop);
  std::vector<float> device(kFramesPerBlock * 2);
  run_blocks(state, rig, [&] {
    output_callback_f32(player, device);
    benchmark::DoNotOptimize(device.data());
  });
}
BENCHMARK(BM_OutputCallbackWithReferences);

}  // namespace
