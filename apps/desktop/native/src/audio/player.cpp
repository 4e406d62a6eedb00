// Playback queues, gains, reference rings and the mixing player.
#include "audio/player.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tolvera {
namespace {

constexpr double kBlockSeconds = 0.02;
// A source that ran dry stays "drained" this long; audio returning meanwhile is held back
// until enough is queued or the wait ran out, so choppy arrivals do not play in fragments.
constexpr double kDrainedSeconds = 0.4;
constexpr double kRebufferWaitSeconds = 0.3;
constexpr size_t kRebufferHoldBelow = 1919;      // resume at 1920 queued samples (120 ms)
constexpr size_t kInitialQueueCapacity = 16000;  // 1 s
constexpr size_t kInitialOutputFrames = 8192;

int16_t clamp_i16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// Truncation toward zero, saturating, NaN giving 0.
int32_t float_to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Decides under the queue lock what one block takes from the source, and takes it.
size_t take_block(PlaybackQueue& q, std::span<int16_t, kBlockSamples> out) {
  MutexLock lock(q.mutex);
  const size_t len = q.samples.size();
  bool take = false;
  if (q.drained && len == 0) {
    q.emptyTime += kBlockSeconds;
    if (q.emptyTime >= kDrainedSeconds) {
      q.drained = false;
      take = true;
    }
  } else if (q.drained) {
    if (q.waitTime == 0.0) q.rebuffers.fetch_add(1, std::memory_order_relaxed);
    if (len <= kRebufferHoldBelow && q.waitTime < kRebufferWaitSeconds) {
      q.waitTime += kBlockSeconds;
    } else {
      q.drained = false;
      take = true;
    }
  } else {
    take = true;
  }
  if (!take) return 0;
  const size_t got = q.samples.pop(out);
  q.length.store(q.samples.size(), std::memory_order_relaxed);
  if (len > 0 && q.samples.empty()) {
    q.drained = true;
    q.waitTime = 0.0;
    q.emptyTime = 0.0;
  }
  return got;
}

void mix_block(Player& p) {
  std::array<int64_t, kBlockSamples> left{};
  std::array<int64_t, kBlockSamples> right{};
  std::array<int16_t, kBlockSamples> taken;
  bool audible = false;
  for (const PlayerSource& src : p.sources) {
    if (!src.gains->enabled.load(std::memory_order_relaxed)) {
      playback_queue_clear(*src.queue);
      continue;
    }
    const size_t got = take_block(*src.queue, taken);
    if (got == 0) continue;
    audible = true;
    if (got < kBlockSamples) src.queue->underruns.fetch_add(1, std::memory_order_relaxed);
    std::fill(taken.begin() + static_cast<ptrdiff_t>(got), taken.end(), int16_t{0});
    const float gl = src.gains->left.load(std::memory_order_relaxed);
    const float gr = src.gains->right.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kBlockSamples; ++i) {
      const auto s = static_cast<float>(taken[i]);
      left[i] += float_to_i32(s * gl);
      right[i] += float_to_i32(s * gr);
    }
  }
  p.playing->store(audible, std::memory_order_relaxed);
  for (size_t i = 0; i < kBlockSamples; ++i) {
    p.blockLeft[i] = clamp_i16(left[i]);
    p.blockRight[i] = clamp_i16(right[i]);
  }
  if (p.echoRef) {
    std::array<int16_t, kBlockSamples> mono;
    for (size_t i = 0; i < kBlockSamples; ++i)
      mono[i] = static_cast<int16_t>((int32_t{p.blockLeft[i]} + int32_t{p.blockRight[i]}) / 2);
    {
      MutexLock lock(p.echoRef->mutex);
      for (int16_t s : mono) p.echoRef->samples.push_overwrite(s);
    }
    p.echoRef->written.fetch_add(kBlockSamples, std::memory_order_relaxed);
  }
  resample_i16_into(p.leftResampler, p.blockLeft, p.resampledLeft);
  resample_i16_into(p.rightResampler, p.blockRight, p.resampledRight);
  const size_t n = std::min(p.resampledLeft.size(), p.resampledRight.size());
  if (p.framesHead > 0) {
    p.frames.erase(p.frames.begin(), p.frames.begin() + static_cast<ptrdiff_t>(p.framesHead));
    p.framesHead = 0;
  }
  for (size_t i = 0; i < n; ++i) p.frames.push_back({p.resampledLeft[i], p.resampledRight[i]});
}

void feed_loop_ref(LoopRefRing& ring, std::span<const StereoFrame> frames) {
  if (!ring.enabled.load(std::memory_order_relaxed)) return;
  MutexLock lock(ring.mutex);
  // Keeps the newest loop_ref_cap(rate) samples: the ring was sized to that when reset.
  for (const StereoFrame& f : frames)
    ring.samples.push_overwrite(static_cast<float>(int32_t{f.left} + int32_t{f.right}) *
                                (1.0f / 65536.0f));
}

}  // namespace

// ---- Playback queue ----

PlaybackQueuePtr playback_queue_new() {
  return std::make_shared<PlaybackQueue>();
}

void playback_queue_append(PlaybackQueue& q, std::span<const int16_t> samples) {
  if (q.closed.load(std::memory_order_relaxed) || samples.empty()) return;
  size_t accepted = 0;
  std::vector<int16_t> old_storage;  // freed after the lock is released
  {
    MutexLock lock(q.mutex);
    for (;;) {
      accepted = std::min(samples.size(), kPlaybackQueueCap - q.samples.size());
      const size_t needed = q.samples.size() + accepted;
      if (needed <= q.samples.capacity()) break;
      // Grow outside the lock so the player never waits for the allocation.
      const size_t want = std::min(
          std::max({needed, q.samples.capacity() * 2, kInitialQueueCapacity}), kPlaybackQueueCap);
      lock.unlock();
      std::vector<int16_t> fresh(want);
      lock.lock();
      if (fresh.size() >= q.samples.size() && fresh.size() > q.samples.capacity()) {
        q.samples.adopt(fresh);
        old_storage = std::move(fresh);
      }
    }
    q.samples.push(samples.first(accepted));
    q.length.store(q.samples.size(), std::memory_order_relaxed);
  }
  if (accepted < samples.size())
    q.dropped.fetch_add(samples.size() - accepted, std::memory_order_relaxed);
  q.total.fetch_add(accepted, std::memory_order_relaxed);

  MutexLock slot(q.recordingMutex);
  if (q.recording) {
    MutexLock rec(q.recording->mutex);
    auto& r = q.recording->samples;
    const size_t room = r.size() <= kRecordingCap ? kRecordingCap - r.size() : 0;
    const size_t n = std::min(room, accepted);
    r.insert(r.end(), samples.begin(), samples.begin() + static_cast<ptrdiff_t>(n));
  }
}

size_t playback_queue_len(PlaybackQueue& q) {
  MutexLock lock(q.mutex);
  return q.samples.size();
}

void playback_queue_clear(PlaybackQueue& q) {
  MutexLock lock(q.mutex);
  q.samples.clear();
  q.length.store(0, std::memory_order_relaxed);
  q.drained = false;
}

void playback_queue_attach_recording(PlaybackQueue& q, RecordingPtr recording) {
  RecordingPtr previous;
  {
    MutexLock slot(q.recordingMutex);
    previous = std::exchange(q.recording, std::move(recording));
  }
}

void playback_queue_set_closed(PlaybackQueue& q, bool closed) {
  q.closed.store(closed);
  if (closed) playback_queue_clear(q);
}

// ---- Output gains ----

float clamp_gain(float gain) {
  const float g = std::max(0.0f, gain);
  return g > 4.0f ? 4.0f : g;
}

OutputGainsPtr output_gains_new(bool enabled, float left, float right) {
  auto g = std::make_shared<OutputGains>();
  output_gains_set(*g, left, right);
  g->enabled.store(enabled);
  return g;
}

void output_gains_set(OutputGains& gains, float left, float right) {
  gains.left.store(clamp_gain(left));
  gains.right.store(clamp_gain(right));
}

// ---- Reference rings ----

EchoRefRingPtr echo_ref_ring_new() {
  return std::make_shared<EchoRefRing>(BoundedRing<int16_t>::fixed<kEchoRefCap>());
}

size_t echo_ref_ring_len(EchoRefRing& ring) {
  MutexLock lock(ring.mutex);
  return ring.samples.size();
}

size_t echo_ref_ring_take(EchoRefRing& ring, std::span<int16_t> out) {
  MutexLock lock(ring.mutex);
  return ring.samples.pop(out);
}

void echo_ref_ring_clear(EchoRefRing& ring) {
  MutexLock lock(ring.mutex);
  ring.samples.clear();
}

size_t loop_ref_cap(uint32_t rate) {
  return 2 * static_cast<size_t>(std::max<uint32_t>(rate, 8000));
}

LoopRefRingPtr loop_ref_ring_new() {
  return std::make_shared<LoopRefRing>(BoundedRing<float>::fixed<2 * 8000>());
}

void loop_ref_ring_reset(LoopRefRing& ring, uint32_t rate) {
  // loop_ref_cap() is never 0; the old storage is freed after the lock is released.
  std::optional<BoundedRing<float>> fresh = BoundedRing<float>::with_capacity(loop_ref_cap(rate));
  {
    MutexLock lock(ring.mutex);
    if (fresh) std::swap(ring.samples, *fresh);
    ring.samples.clear();
    ring.rate.store(rate);
    ring.generation.fetch_add(1);
  }
}

size_t loop_ref_ring_len(LoopRefRing& ring) {
  MutexLock lock(ring.mutex);
  return ring.samples.size();
}

size_t loop_ref_ring_take(LoopRefRing& ring, std::span<float> out) {
  MutexLock lock(ring.mutex);
  return ring.samples.pop(out);
}

// ---- Player ----

Player player_new(std::vector<PlayerSource> sources, uint32_t device_rate, uint32_t channels,
                  EchoRefRingPtr echo_ref, LoopRefRingPtr loop_ref) {
  const uint32_t rate = std::max<uint32_t>(device_rate, 1);
  Player p;
  p.sources = std::move(sources);
  p.leftResampler = resampler_new(kPlaybackRate, rate);
  p.rightResampler = resampler_new(kPlaybackRate, rate);
  p.rate = rate;
  p.channels = channels;
  p.echoRef = std::move(echo_ref);
  p.loopRef = std::move(loop_ref);
  const size_t per_block = resample_max_output(p.leftResampler, kBlockSamples) + 1;
  p.frames.reserve(std::max(kInitialOutputFrames, 2 * per_block));
  p.blockLeft.resize(kBlockSamples);
  p.blockRight.resize(kBlockSamples);
  p.resampledLeft.reserve(per_block);
  p.resampledRight.reserve(per_block);
  p.fillBuffer.reserve(kInitialOutputFrames);
  return p;
}

void player_fill(Player& p, std::span<StereoFrame> out) {
  const size_t n = out.size();
  while (p.frames.size() - p.framesHead < n) mix_block(p);
  const auto first = p.frames.begin() + static_cast<ptrdiff_t>(p.framesHead);
  std::copy_n(first, n, out.begin());
  p.framesHead += n;
  if (p.framesHead == p.frames.size()) {
    p.frames.clear();
    p.framesHead = 0;
  }
  if (p.loopRef) feed_loop_ref(*p.loopRef, out);
}

}  // namespace tolvera
