#pragma once
// Own-voice loop cancellation: our translated voice, as the headphones player hands it over
// (the LoopRefRing), found in the captured call audio by its delay and subtracted, or the
// block silenced where it cannot be removed. Pure signal processing: no device, no thread.
//
// Thread contract: a canceller belongs to the one thread that calls it. The LoopRefRing is
// shared with the headphones player: its lock is taken only to drain it; enabled, generation
// and rate are read and written without it. LoopCancelStats are atomic counters read by
// anyone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/player.hpp"

namespace tolvera {

struct LoopCancelStats {
  std::atomic<uint64_t> cancelledBlocks{0};
  std::atomic<uint64_t> silencedBlocks{0};
  std::atomic<uint64_t> delayLocks{0};
  std::atomic<uint64_t> resets{0};
  std::atomic<uint64_t> searches{0};
  std::atomic<uint64_t> removedDbTenths{0};  // per cancelled block 0..900
  std::atomic<uint32_t> coarseCorrPct{0};
  std::atomic<uint32_t> fineCorrPct{0};
};
using LoopCancelStatsPtr = std::shared_ptr<LoopCancelStats>;

// The most recent samples of one signal, addressed by absolute sample index. Keeps between
// `limit` and 2 x `limit`, so old samples go in large steps.
struct SampleHistory {
  std::vector<float> samples;
  uint64_t base = 0;  // absolute index of samples[0]
  size_t limit = 0;
  uint32_t factor = 1;  // decimating histories: samples averaged per kept value
  float sum = 0.0f;
  uint32_t count = 0;

  uint64_t end() const { return base + samples.size(); }
  // Whether [first, first + n) lies inside the kept samples.
  bool holds(int64_t first, size_t n) const;
  const float* at(int64_t index) const {
    return samples.data() + (index - static_cast<int64_t>(base));
  }
};

SampleHistory sample_history_new(size_t limit, uint32_t factor = 1);
void sample_history_push(SampleHistory& history, std::span<const float> values);
void sample_history_push_decimated(SampleHistory& history, std::span<const float> values);
void sample_history_clear(SampleHistory& history);

struct LoopCanceller {
  uint32_t rate = 0;  // max(capture rate, 8000)
  SampleHistory far, farDec, nearDec, near;
  std::vector<float> pending;
  std::vector<float> output;
  LoopRefRingPtr ring;
  LoopCancelStatsPtr stats;
  uint64_t seenGeneration = 0;
  size_t block = 0;
  uint64_t processed = 0;
  uint64_t holdUntil = 0;
  uint64_t nextSearch = 0;
  std::optional<int64_t> lock;
  float gain = 0.0f;
  float farEnergySmooth = 0.0f;
  float crossSmooth = 0.0f;
  uint32_t weakBlocks = 0;
  float divergence = 0.0f;
  uint32_t checkBlocks = 0;
  bool proven = false;

  // Working space, sized once.
  std::vector<float> farTake;
  std::vector<float> residual;
  struct Candidate {
    float corr;
    int64_t lag;
  };
  std::vector<Candidate> candidates;
};

LoopCanceller loop_canceller_new(uint32_t capture_rate, LoopRefRingPtr ring,
                                 LoopCancelStatsPtr stats);
// One batch of captured mono samples at the capture rate. The result (possibly more or fewer
// samples) stays valid until the next call. Allocates nothing once the histories are full.
std::span<const float> loop_canceller_process(LoopCanceller& canceller,
                                              std::span<const float> capture);
// The end of cancelling: the player stops feeding the ring, and what it holds is dropped.
void canceller_drop(LoopCanceller& canceller);

}  // namespace tolvera
