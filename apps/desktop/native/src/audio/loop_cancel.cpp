#include "audio/loop_cancel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/sync.hpp"

namespace tolvera {

// ---- Sample history ----

bool SampleHistory::holds(int64_t first, size_t n) const {
  return first >= static_cast<int64_t>(base) &&
         first + static_cast<int64_t>(n) <= static_cast<int64_t>(end());
}

SampleHistory sample_history_new(size_t limit, uint32_t factor) {
  SampleHistory h;
  h.limit = std::max<size_t>(limit, 1);
  h.factor = std::max<uint32_t>(factor, 1);
  // One more than 2 x limit: the trim happens once a push goes past 2 x limit.
  h.samples.reserve(2 * h.limit + 1);
  return h;
}

namespace {

// Appends without ever growing past the reserved room.
void history_append(SampleHistory& h, std::span<const float> values) {
  while (!values.empty()) {
    const size_t room = 2 * h.limit + 1 - h.samples.size();
    const size_t take = std::min(room, values.size());
    h.samples.insert(h.samples.end(), values.begin(),
                     values.begin() + static_cast<ptrdiff_t>(take));
    values = values.subspan(take);
    if (h.samples.size() > 2 * h.limit) {
      const size_t drop = h.samples.size() - h.limit;
      h.samples.erase(h.samples.begin(), h.samples.begin() + static_cast<ptrdiff_t>(drop));
      h.base += drop;
    }
  }
}

}  // namespace

void sample_history_push(SampleHistory& history, std::span<const float> values) {
  history_append(history, values);
}

void sample_history_push_decimated(SampleHistory& history, std::span<const float> values) {
  for (float v : values) {
    history.sum += v;
    if (++history.count < history.factor) continue;
    const float mean = history.sum / static_cast<float>(history.factor);
    history.sum = 0.0f;
    history.count = 0;
    history_append(history, std::span<const float>(&mean, 1));
  }
}

void sample_history_clear(SampleHistory& history) {
  history.samples.clear();
  history.base = 0;
  history.sum = 0.0f;
  history.count = 0;
}

// ---- Loop canceller ----

namespace {

constexpr float kActiveMeanSquare = 1e-7f;
constexpr size_t kCoarseWindow = 1000;
constexpr int64_t kCoarseLagMin = -2000;
constexpr int64_t kCoarseLagMax = 600;
constexpr float kAccept = 0.5f;
constexpr size_t kRefined = 3;
constexpr int64_t kFineOffset = 96;
constexpr uint32_t kWeakLimit = 201;
constexpr uint32_t kSearchWhileLockedAfter = 100;
constexpr uint32_t kDivergenceWindow = 20;
constexpr size_t kWaitBlocks = 10;
constexpr size_t kFarTakeChunk = 4096;

uint64_t hold_samples(uint32_t rate) {
  return static_cast<uint64_t>(0.6 * rate);
}

float sum_squares(const float* x, size_t n) {
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) s += x[i] * x[i];
  return s;
}

float sum_products(const float* a, const float* b, size_t n) {
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void reset_tracking(LoopCanceller& c) {
  c.lock.reset();
  c.gain = 0.0f;
  c.farEnergySmooth = 0.0f;
  c.crossSmooth = 0.0f;
  c.weakBlocks = 0;
  c.divergence = 0.0f;
  c.checkBlocks = 0;
  c.proven = false;
}

void restart(LoopCanceller& c, uint64_t generation) {
  c.seenGeneration = generation;
  c.stats->resets.fetch_add(1, std::memory_order_relaxed);
  sample_history_clear(c.far);
  sample_history_clear(c.farDec);
  sample_history_clear(c.nearDec);
  sample_history_clear(c.near);
  reset_tracking(c);
  c.processed = 0;
  c.nextSearch = 0;
  c.holdUntil = hold_samples(c.rate);
  // The samples still waiting become the start of the new index space.
  sample_history_push_decimated(c.nearDec, c.pending);
  sample_history_push(c.near, c.pending);
}

void emit_silence(LoopCanceller& c) {
  c.output.insert(c.output.end(), c.block, 0.0f);
  c.stats->silencedBlocks.fetch_add(1, std::memory_order_relaxed);
}

void emit(LoopCanceller& c, const float* samples) {
  c.output.insert(c.output.end(), samples, samples + c.block);
}

void search(LoopCanceller& c) {
  const SampleHistory& nd = c.nearDec;
  if (nd.samples.size() < kCoarseWindow) return;
  const int64_t s = static_cast<int64_t>(nd.end() - kCoarseWindow);
  const float* nw = nd.at(s);
  const float en = sum_squares(nw, kCoarseWindow);
  if (en <= 1e-9f) return;

  c.candidates.clear();
  for (int64_t m = kCoarseLagMin; m <= kCoarseLagMax; ++m) {
    if (!c.farDec.holds(s + m, kCoarseWindow)) continue;
    const float* fw = c.farDec.at(s + m);
    const float ef = sum_squares(fw, kCoarseWindow);
    if (ef / static_cast<float>(kCoarseWindow) <= kActiveMeanSquare) continue;
    const float cr = sum_products(nw, fw, kCoarseWindow);
    const float corr = std::fabs(cr) / std::sqrt(ef * en);
    if (corr >= kAccept) c.candidates.push_back({corr, m});
  }
  c.stats->searches.fetch_add(1, std::memory_order_relaxed);
  std::stable_sort(c.candidates.begin(), c.candidates.end(),
                   [](const auto& a, const auto& b) { return a.corr > b.corr; });
  c.stats->coarseCorrPct.store(
      c.candidates.empty() ? 0 : static_cast<uint32_t>(c.candidates.front().corr * 100.0f),
      std::memory_order_relaxed);
  c.stats->fineCorrPct.store(0, std::memory_order_relaxed);
  if (c.candidates.size() > kRefined) c.candidates.resize(kRefined);

  const size_t w = static_cast<size_t>(0.2 * c.rate);
  if (c.near.samples.size() < w) return;
  const int64_t t = static_cast<int64_t>(c.near.end() - w);
  const float* nf = c.near.at(t);
  const float enf = sum_squares(nf, w);
  const int64_t factor = c.farDec.factor;
  float best = 0.0f;
  int64_t bestLag = 0;
  float bestGain = 0.0f;
  for (const auto& cand : c.candidates) {
    const int64_t l0 = cand.lag * factor;
    for (int64_t e = -kFineOffset; e <= kFineOffset; ++e) {
      const int64_t first = t + l0 + e;
      if (!c.far.holds(first, w)) continue;
      const float* fw = c.far.at(first);
      const float ef = sum_squares(fw, w);
      if (ef / static_cast<float>(w) <= kActiveMeanSquare) continue;
      const float cr = sum_products(nf, fw, w);
      // Signed: an inverted copy never wins.
      const float corr = cr / std::max(std::sqrt(enf * ef), 1e-12f);
      if (corr > best) {
        bestLag = l0 + e;
        bestGain = cr / ef;
      }
      best = std::max(best, corr);
    }
  }
  c.stats->fineCorrPct.store(static_cast<uint32_t>(std::max(best, 0.0f) * 100.0f),
                             std::memory_order_relaxed);
  if (best >= kAccept && (!c.lock || *c.lock != bestLag)) {
    reset_tracking(c);
    c.lock = bestLag;
    c.gain = bestGain;
    c.stats->delayLocks.fetch_add(1, std::memory_order_relaxed);
  }
}

// One 10 ms block of the capture with its far block (or none).
void process_block(LoopCanceller& c, const float* nearBlock) {
  const size_t n = c.block;
  const int64_t f = static_cast<int64_t>(c.processed) + c.lock.value_or(0);
  c.processed += n;
  const bool pastHold = c.processed > c.holdUntil;
  if (!c.lock || !c.far.holds(f, n)) {
    if (pastHold) {
      emit(c, nearBlock);
    } else {
      emit_silence(c);
    }
    return;
  }
  const float* farBlock = c.far.at(f);
  float cr = 0.0f, ef = 0.0f, en = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    cr += nearBlock[i] * farBlock[i];
    ef += farBlock[i] * farBlock[i];
    en += nearBlock[i] * nearBlock[i];
  }
  if (ef / static_cast<float>(n) <= kActiveMeanSquare) {
    if (pastHold || (c.proven && c.weakBlocks < kWeakLimit)) {
      emit(c, nearBlock);
    } else {
      emit_silence(c);
    }
    return;
  }
  c.farEnergySmooth = 0.98f * c.farEnergySmooth + ef;
  c.crossSmooth = 0.98f * c.crossSmooth + cr;
  if (c.farEnergySmooth > 20.0f * std::max(ef, 1e-9f)) c.gain = c.crossSmooth / c.farEnergySmooth;

  float er = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float r = nearBlock[i] - c.gain * farBlock[i];
    c.residual[i] = r;
    er += r * r;
  }

  c.divergence += er - en;
  if (++c.checkBlocks >= kDivergenceWindow) {
    const float total = c.divergence;
    c.checkBlocks = 0;
    c.divergence = 0.0f;
    if (total > 0.0f) {
      // Subtracting added energy: the lock is wrong, or the path changed.
      reset_tracking(c);
      c.holdUntil = c.processed + hold_samples(c.rate);
      c.nextSearch = 0;
      emit_silence(c);
      return;
    }
  }

  bool handOn = false;
  if (en > 400.0f * std::max(er, 1e-14f)) {
    c.proven = true;
    c.weakBlocks = 0;
    handOn = true;
  } else {
    if (c.weakBlocks < std::numeric_limits<uint32_t>::max()) ++c.weakBlocks;
    handOn = c.weakBlocks < kWeakLimit;
  }
  // Subtracting added energy: the capture has slipped against our voice, and the block as
  // captured still carries it whole.
  if (!handOn || !c.proven || en < er) {
    emit_silence(c);
    return;
  }
  emit(c, c.residual.data());
  c.stats->cancelledBlocks.fetch_add(1, std::memory_order_relaxed);
  const float db = 10.0f * std::log10(std::max(en, 1e-14f) / std::max(er, 1e-14f));
  c.stats->removedDbTenths.fetch_add(
      static_cast<uint64_t>(10.0f * std::min(90.0f, std::max(0.0f, db))),
      std::memory_order_relaxed);
}

}  // namespace

LoopCanceller loop_canceller_new(uint32_t capture_rate, LoopRefRingPtr ring,
                                 LoopCancelStatsPtr stats) {
  LoopCanceller c;
  c.rate = std::max<uint32_t>(capture_rate, 8000);
  const uint32_t factor = c.rate / 2000;
  c.far = sample_history_new(3 * static_cast<size_t>(c.rate));
  c.farDec = sample_history_new(4600, factor);
  c.nearDec = sample_history_new(4600, factor);
  c.near = sample_history_new(c.rate + c.rate / 4);
  c.ring = std::move(ring);
  c.stats = stats ? std::move(stats) : std::make_shared<LoopCancelStats>();
  c.seenGeneration = c.ring ? c.ring->generation.load() : 0;
  c.block = c.rate / 100;
  c.pending.reserve(c.rate);
  c.output.reserve(c.rate);
  c.farTake.resize(kFarTakeChunk);
  c.residual.resize(c.block);
  c.candidates.reserve(static_cast<size_t>(kCoarseLagMax - kCoarseLagMin + 1));
  return c;
}

std::span<const float> loop_canceller_process(LoopCanceller& c, std::span<const float> capture) {
  c.output.clear();
  if (c.ring) {
    const uint64_t generation = c.ring->generation.load(std::memory_order_acquire);
    if (generation != c.seenGeneration) restart(c, generation);

    float farSum = 0.0f;
    size_t farCount = 0;
    for (;;) {
      const size_t got = loop_ref_ring_take(*c.ring, c.farTake);
      if (got == 0) break;
      const std::span<const float> chunk(c.farTake.data(), got);
      farSum += sum_squares(chunk.data(), got);
      farCount += got;
      sample_history_push_decimated(c.farDec, chunk);
      sample_history_push(c.far, chunk);
      if (got < c.farTake.size()) break;
    }
    if (farCount > 0 && farSum / static_cast<float>(farCount) > kActiveMeanSquare) {
      c.holdUntil = c.pending.size() + c.processed + hold_samples(c.rate);
    }
  }

  sample_history_push_decimated(c.nearDec, capture);
  sample_history_push(c.near, capture);
  c.pending.insert(c.pending.end(), capture.begin(), capture.end());

  const uint64_t pos = c.pending.size() + c.processed;
  if (pos >= c.nextSearch && (!c.lock || c.weakBlocks > kSearchWhileLockedAfter)) {
    c.nextSearch = pos + c.rate / 4;
    // Different rates cannot be aligned sample by sample.
    if (c.ring && c.ring->rate.load(std::memory_order_relaxed) == c.rate) search(c);
  }

  size_t consumed = 0;
  while (c.pending.size() - consumed >= c.block) {
    const size_t waiting = (c.pending.size() - consumed) / c.block;
    if (c.lock && waiting<kWaitBlocks&& static_cast<int64_t>(c.processed) + *c.lock +
                          static_cast<int64_t>(c.block)> static_cast<int64_t>(c.far.end())) {
      break;  // our voice for this block has not reached the ring yet
    }
    process_block(c, c.pending.data() + consumed);
    consumed += c.block;
  }
  c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<ptrdiff_t>(consumed));
  return c.output;
}

void canceller_drop(LoopCanceller& c) {
  if (!c.ring) return;
  c.ring->enabled.store(false);
  MutexLock lock(c.ring->mutex);
  c.ring->samples.clear();
}

}  // namespace tolvera
