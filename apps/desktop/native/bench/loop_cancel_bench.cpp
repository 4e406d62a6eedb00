// The loop canceller per 10 ms block at 48 kHz: while locked (our voice playing and cancelled
// every block; target 10 us or less, 0 allocations) and while searching (our voice playing,
// the capture unrelated to it, so a full delay search runs every 25th block). A block's work
// includes draining our voice from the ring. allocs_per_block counts heap allocations inside
// the timed calls.
#include <benchmark/benchmark.h>

#include <vector>

#include "alloc_counter/alloc_counter.hpp"
#include "audio/loop_cancel.hpp"

namespace {

using namespace tolvera;

constexpr uint32_t kRate = 48000;
constexpr size_t kBlock = kRate / 100;
constexpr size_t kDelay = 480;

std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> out(n);
  for (auto& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.6f;
  }
  return out;
}

struct Rig {
  explicit Rig(bool related) : voice(noise(kRate * 10, 1)), other(noise(kRate * 10, 2)) {
    loop_ref_ring_reset(*ring, kRate);
    canceller.emplace(loop_canceller_new(kRate, ring, stats));
    capture.resize(kBlock);
    this->related = related;
  }
  // Plays one block of our voice and captures one block: our voice kDelay samples late, or
  // the unrelated signal.
  void block() {
    const size_t n = voice.size();
    {
      std::lock_guard lock(ring->mutex);
      for (size_t i = 0; i < kBlock; ++i) ring->samples.push_overwrite(voice[(pos + i) % n]);
    }
    for (size_t i = 0; i < kBlock; ++i) {
      capture[i] = related ? voice[(pos + n + i - kDelay) % n] : other[(pos + i) % n];
    }
    pos = (pos + kBlock) % n;
    benchmark::DoNotOptimize(loop_canceller_process(*canceller, capture).data());
  }

  LoopRefRingPtr ring = loop_ref_ring_new();
  LoopCancelStatsPtr stats = std::make_shared<LoopCancelStats>();
  std::optional<LoopCanceller> canceller;
  std::vector<float> voice, other, capture;
  size_t pos = kDelay;
  bool related = false;
};

void run(benchmark::State& state, Rig& rig) {
  test::reset_allocation_count();
  int64_t blocks = 0;
  for (auto _ : state) {
    test::CountAllocations counting;
    rig.block();
    ++blocks;
  }
  state.counters["allocs_per_block"] =
      benchmark::Counter(static_cast<double>(test::allocation_count()) /
                         static_cast<double>(std::max<int64_t>(blocks, 1)));
}

void BM_LoopCancelLocked(benchmark::State& state) {
  Rig rig(true);
  // Long enough for every history to reach its working size, and for the lock.
  for (int i = 0; i < 1200; ++i) rig.block();
  if (!rig.canceller->lock || !rig.canceller->proven) {
    state.SkipWithError("no lock");
    return;
  }
  const uint64_t cancelled = rig.stats->cancelledBlocks;
  run(state, rig);
  if (rig.stats->cancelledBlocks - cancelled != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a block was not cancelled");
  }
}
BENCHMARK(BM_LoopCancelLocked);

void BM_LoopCancelSearching(benchmark::State& state) {
  Rig rig(false);
  for (int i = 0; i < 1200; ++i) rig.block();
  run(state, rig);
  if (rig.canceller->lock) state.SkipWithError("locked on unrelated sound");
}
BENCHMARK(BM_LoopCancelSearching);

}  // namespace
