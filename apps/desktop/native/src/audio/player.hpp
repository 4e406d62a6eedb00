#pragma once
// Playback of queued 16 kHz speech: the queues producers append to, the per-source gains,
// the reference rings the capture side reads, and the player that mixes the sources of one
// output in 20 ms blocks and resamples them to the device rate.
//
// The player runs in the device callback: it never allocates in its steady state, holds
// each lock only for a copy, never two locks at once, and never waits for a producer.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/dsp.hpp"
#include "base/sync.hpp"

namespace tolvera {

// A FIFO of samples over one buffer. Growing is left to the owner, which allocates the new
// storage outside its lock and hands it in with adopt().
template <class T>
class SampleRing {
 public:
  size_t size() const { return size_; }
  size_t capacity() const { return buf_.size(); }
  bool empty() const { return size_ == 0; }

  // Appends; the caller made sure the values fit.
  void push(std::span<const T> values) {
    if (values.empty()) return;
    const size_t tail = wrap(head_ + size_);
    const size_t first = std::min(values.size(), buf_.size() - tail);
    std::copy_n(values.begin(), first, buf_.begin() + static_cast<ptrdiff_t>(tail));
    std::copy(values.begin() + static_cast<ptrdiff_t>(first), values.end(), buf_.begin());
    size_ += values.size();
  }
  // Moves up to out.size() of the oldest values into out; returns how many.
  size_t pop(std::span<T> out) {
    const size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    const size_t first = std::min(n, buf_.size() - head_);
    std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(head_), first, out.begin());
    std::copy_n(buf_.begin(), n - first, out.begin() + static_cast<ptrdiff_t>(first));
    drop_front(n);
    return n;
  }
  void drop_front(size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    head_ = wrap(head_ + n);
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }
  void clear() { head_ = size_ = 0; }
  // Empties the ring and gives it a fresh buffer of `storage.size()` values; the old buffer
  // comes back in `storage`.
  void replace(std::vector<T>& storage) {
    clear();
    buf_.swap(storage);
  }
  // Takes `storage` (at least size() long) as the new buffer, keeping the contents in
  // order; the old buffer comes back in `storage` so it can be freed outside the lock.
  void adopt(std::vector<T>& storage) {
    if (size_ > 0) {
      const size_t first = std::min(size_, buf_.size() - head_);
      std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(head_), first, storage.begin());
      std::copy_n(buf_.begin(), size_ - first, storage.begin() + static_cast<ptrdiff_t>(first));
    }
    head_ = 0;
    buf_.swap(storage);
  }

 private:
  size_t wrap(size_t i) const { return i >= buf_.size() ? i - buf_.size() : i; }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// A FIFO of fixed, non-zero capacity that drops its oldest values when full. The capacity
// is set at construction, so a ring without room cannot exist.
template <class T>
class BoundedRing {
 public:
  // None for a capacity of 0.
  static std::optional<BoundedRing> with_capacity(size_t capacity) {
    if (capacity == 0) return std::nullopt;
    return BoundedRing(capacity);
  }
  template <size_t Capacity>
  static BoundedRing fixed() {
    static_assert(Capacity > 0);
    return BoundedRing(Capacity);
  }

  size_t size() const { return ring_.size(); }
  size_t capacity() const { return ring_.capacity(); }
  bool empty() const { return ring_.empty(); }

  void push_overwrite(T value) {
    if (ring_.size() == ring_.capacity()) ring_.drop_front(1);
    ring_.push(std::span<const T>(&value, 1));
  }
  size_t pop(std::span<T> out) { return ring_.pop(out); }
  void clear() { ring_.clear(); }

 private:
  explicit BoundedRing(size_t capacity) {
    std::vector<T> storage(capacity);
    ring_.replace(storage);
  }

  SampleRing<T> ring_;
};

// ---- Playback queue ----

// Queues are fed from the network: past this (two minutes of speech) new samples are
// dropped and counted instead of growing memory without bound.
inline constexpr size_t kPlaybackQueueCap = 16000 * 120;
// A recording copy keeps at most 40 s.
inline constexpr size_t kRecordingCap = 640000;

// A copy of what a queue received, for the microphone tests.
struct Recording {
  Mutex mutex;
  std::vector<int16_t> samples TOLVERA_GUARDED_BY(mutex);
};
using RecordingPtr = std::shared_ptr<Recording>;

struct PlaybackQueue {
  Mutex mutex;
  SampleRing<int16_t> samples TOLVERA_GUARDED_BY(mutex);
  double waitTime TOLVERA_GUARDED_BY(mutex) = 0.0;   // holding the source back after audio returned
  double emptyTime TOLVERA_GUARDED_BY(mutex) = 0.0;  // empty since it ran dry
  bool drained TOLVERA_GUARDED_BY(mutex) = false;    // ran dry while playing

  // Before Recording::mutex; never together with `mutex`.
  Mutex recordingMutex;
  RecordingPtr recording TOLVERA_GUARDED_BY(recordingMutex);

  std::atomic<uint64_t> underruns{0};  // blocks the player could fill only partly
  std::atomic<uint64_t> rebuffers{0};  // returns of audio while drained
  std::atomic<uint64_t> total{0};      // samples appended while open
  std::atomic<uint64_t> dropped{0};    // samples refused because the queue was full
  std::atomic<bool> closed{false};     // while set, appends are discarded
  std::atomic<size_t> length{0};       // samples.size(), stored at every change under mutex
};
using PlaybackQueuePtr = std::shared_ptr<PlaybackQueue>;

PlaybackQueuePtr playback_queue_new();
// 16 kHz mono samples. Discarded while closed; what does not fit under the cap is dropped.
void playback_queue_append(PlaybackQueue& queue, std::span<const int16_t> samples);
size_t playback_queue_len(PlaybackQueue& queue);
// The length as of the latest change, without the lock the player takes: for status
// readers that must never make the device callback wait.
inline size_t playback_queue_len_now(const PlaybackQueue& queue) {
  return queue.length.load(std::memory_order_relaxed);
}
// Empties the queue and clears drained; counters, times and the recording stay.
void playback_queue_clear(PlaybackQueue& queue);
// Replaces the recording copy (none detaches it).
void playback_queue_attach_recording(PlaybackQueue& queue, RecordingPtr recording);
// Sets or clears closed; closing also empties the queue.
void playback_queue_set_closed(PlaybackQueue& queue, bool closed);

// ---- Output gains ----

// Read by the player at every block without a lock.
struct OutputGains {
  std::atomic<float> left{1.0f};    // 0..4
  std::atomic<float> right{1.0f};   // 0..4
  std::atomic<bool> enabled{true};  // when clear the player empties the source's queue
};
using OutputGainsPtr = std::shared_ptr<OutputGains>;

float clamp_gain(float gain);  // 0..4
OutputGainsPtr output_gains_new(bool enabled, float left, float right);
void output_gains_set(OutputGains& gains, float left, float right);  // clamped

// ---- Reference rings ----

inline constexpr size_t kEchoRefCap = 16000;  // 1 s at 16 kHz

// What the headphones play, at 16 kHz before resampling: the echo canceller's far end.
// Built by echo_ref_ring_new().
struct EchoRefRing {
  explicit EchoRefRing(BoundedRing<int16_t> ring) : samples(std::move(ring)) {}

  Mutex mutex;
  BoundedRing<int16_t> samples TOLVERA_GUARDED_BY(mutex);  // kEchoRefCap, oldest dropped first
  std::atomic<uint64_t> written{0};                        // samples ever appended
};
using EchoRefRingPtr = std::shared_ptr<EchoRefRing>;

EchoRefRingPtr echo_ref_ring_new();
size_t echo_ref_ring_len(EchoRefRing& ring);
// Moves up to out.size() of the oldest samples into out.
size_t echo_ref_ring_take(EchoRefRing& ring, std::span<int16_t> out);
void echo_ref_ring_clear(EchoRefRing& ring);

// What the headphones play at the device rate, mono floats in -1..1: the reference of the
// call capture's own-voice cancellation. Built by loop_ref_ring_new().
struct LoopRefRing {
  explicit LoopRefRing(BoundedRing<float> ring) : samples(std::move(ring)) {}

  Mutex mutex;
  BoundedRing<float> samples TOLVERA_GUARDED_BY(mutex);  // loop_ref_cap(rate)
  std::atomic<uint64_t> generation{0};                   // advanced at every (re)open of the output
  std::atomic<uint32_t> rate{0};                         // the output device's rate
  std::atomic<bool> enabled{false};  // set by the reader while it consumes the ring
};
using LoopRefRingPtr = std::shared_ptr<LoopRefRing>;

size_t loop_ref_cap(uint32_t rate);  // 2 x max(rate, 8000)
LoopRefRingPtr loop_ref_ring_new();
// Opening an output: empties the ring, sizes it for `rate`, stores the rate and advances
// the generation so the reader starts its alignment again.
void loop_ref_ring_reset(LoopRefRing& ring, uint32_t rate);
size_t loop_ref_ring_len(LoopRefRing& ring);
size_t loop_ref_ring_take(LoopRefRing& ring, std::span<float> out);

// ---- Player ----

inline constexpr size_t kBlockSamples = 320;  // 20 ms at 16 kHz
inline constexpr uint32_t kPlaybackRate = 16000;

struct StereoFrame {
  int16_t left = 0;
  int16_t right = 0;
  friend bool operator==(const StereoFrame&, const StereoFrame&) = default;
};

struct PlayerSource {
  PlaybackQueuePtr queue;
  OutputGainsPtr gains;
};

struct Player {
  std::vector<PlayerSource> sources;  // mixed in list order
  Resampler leftResampler;
  Resampler rightResampler;
  // Mixed and resampled frames not yet handed to the device: [framesHead, frames.size()).
  std::vector<StereoFrame> frames;
  size_t framesHead = 0;
  EchoRefRingPtr echoRef;
  LoopRefRingPtr loopRef;
  uint32_t channels = 2;
  uint32_t rate = 0;
  // Working space of the mixing and of the device callbacks, sized once.
  std::vector<int16_t> blockLeft, blockRight;
  std::vector<int16_t> resampledLeft, resampledRight;
  std::vector<StereoFrame> fillBuffer;
  // Whether the last block mixed carried queued audio of any source: a device that runs dry
  // while this is false was only playing silence.
  std::shared_ptr<std::atomic<bool>> playing = std::make_shared<std::atomic<bool>>(false);
};

// A device rate of 0 is taken as 1.
Player player_new(std::vector<PlayerSource> sources, uint32_t device_rate, uint32_t channels,
                  EchoRefRingPtr echo_ref, LoopRefRingPtr loop_ref);
// Fills `out` with the next out.size() frames at the device rate.
void player_fill(Player& player, std::span<StereoFrame> out);

}  // namespace tolvera
