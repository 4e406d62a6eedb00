#pragma once
// Streams of the audio layer as the product uses them: output streams that play a player's
// mix in the device's format and layout, the error handling shared by every stream, the
// downmix of captured blocks, the level probe of an input, and the level history of a
// recording.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices.hpp"
#include "audio/player.hpp"
#include "platform/audio.hpp"
#include "platform/clock.hpp"

namespace tolvera {

class NoiseSuppressor;  // audio/aec.hpp
class DeviceMemory;     // audio/devices.hpp

// ---- Stream errors ----

using LostFlag = std::shared_ptr<std::atomic<bool>>;
using UnderrunCount = std::shared_ptr<std::atomic<uint64_t>>;

struct StreamErrorContext {
  std::string tag;  // names the stream in logs: "cable", "phones", "mictest", "probe", ...
  LostFlag lost;    // optional; set when the device or the stream's resources are lost
  UnderrunCount underruns = nullptr;  // optional; the underruns the stream reported
  // Optional; an output's player. While it plays nothing but silence, running dry loses
  // nothing: such an underrun is neither warned about nor counted.
  std::shared_ptr<const std::atomic<bool>> playing = nullptr;
};

// How sound mixers list the stream of a tag: "cable", "phones", "mic" and "call" by the role
// they play, any other by the tag.
std::string stream_label(std::string_view tag);

// Whether the error ends the stream: its device or its resources are gone, and it delivers
// nothing more.
bool stream_error_lost(const platform::StreamError& error);
// Marks a lost device and logs the error; underruns only warn and are counted.
void stream_error_callback(const StreamErrorContext& context, const platform::StreamError& error);
// The error callback handed to the audio layer for one stream.
platform::StreamErrorCallback stream_error_handler(
    std::string tag, LostFlag lost, UnderrunCount underruns = nullptr,
    std::shared_ptr<const std::atomic<bool>> playing = nullptr);

// ---- Output streams ----

struct OutputStream {
  std::unique_ptr<platform::AudioStream> stream;  // playback stops when released
  std::string format;                             // "I16" or "F32"
  LostFlag lost;
  UnderrunCount underruns;  // reported by the stream since it opened
  uint32_t rate = 0;
  uint16_t channels = 0;
};

// Plays the sources mixed at the device's default rate, channel count and format. When a
// loop reference is given it is emptied and its generation advanced, even if opening fails
// later on.
std::expected<OutputStream, std::string> open_output_stream(const platform::AudioDevicePtr& device,
                                                            std::string_view tag,
                                                            std::vector<PlayerSource> sources,
                                                            EchoRefRingPtr echo_ref,
                                                            LoopRefRingPtr loop_ref);

// The data callbacks: the buffer holds interleaved samples of player.channels channels.
// One channel gets (L + R) / 2; two or more get L and R on the first two and silence on the
// rest. Float buffers get value / 32768.
void output_callback_i16(Player& player, std::span<int16_t> buffer);
void output_callback_f32(Player& player, std::span<float> buffer);

// ---- Headphones output ----

// What the headphones play during a run. The "in" queue gets fresh gains at every opening.
struct PhonesRun {
  PlaybackQueuePtr inQueue;
  PlaybackQueuePtr monitorQueue;
  OutputGainsPtr monitorGains;
  PlaybackQueuePtr phonesQueue;
  OutputGainsPtr phonesGains;
  EchoRefRingPtr echoRef;
  LoopRefRingPtr loopRef;
  // Rooms only: track i plays trackQueues[i] with trackGains[i].
  std::vector<PlaybackQueuePtr> trackQueues;
  std::vector<OutputGainsPtr> trackGains;
};

// In order: "in" translation, monitor, the headphones' own queue, then the room tracks;
// a part without its queue or gains is left out.
std::vector<PlayerSource> phones_sources(const PhonesRun& run);
// Empties the echo reference, then opens the output with the tag "phones". Error:
// "fones \"{name}\": {err}".
std::expected<OutputStream, std::string> open_phones_output(const PhonesRun& run,
                                                            const platform::AudioDevicePtr& device,
                                                            std::string_view name);

// Output devices to try when the wanted one fails, one at a time.
struct OutputCandidates {
  DeviceMemory* memory = nullptr;  // the application's, which outlives the candidates
  std::vector<platform::AudioDevicePtr> devices;
  size_t next = 0;
  std::function<bool(const platform::AudioDevicePtr&)> filter;  // none accepts all
};
struct NamedOutput {
  platform::AudioDevicePtr device;
  std::string name;
};
// The host's output devices; `filter` none accepts all.
std::expected<OutputCandidates, std::string> output_candidates(
    AudioDevices audio, std::function<bool(const platform::AudioDevicePtr&)> filter);
// The next accepted device that is not `excluded`, not blank-named and not virtual.
std::optional<NamedOutput> next_real_output_device(OutputCandidates& candidates,
                                                   std::string_view excluded);

// ---- Downmix of captured blocks ----

// Mono 16-bit samples, one per whole frame; floats are scaled by 32767 and saturate.
std::vector<int16_t> downmix_f32_to_i16(std::span<const float> samples, uint32_t channels);
// Channel counts below 2 copy the block as it is.
std::vector<int16_t> downmix_i16(std::span<const int16_t> samples, uint32_t channels);
// The same, written into `out` (at least one sample per frame); returns the count.
size_t downmix_f32_to_i16_into(std::span<const float> samples, uint32_t channels,
                               std::span<int16_t> out);
size_t downmix_i16_into(std::span<const int16_t> samples, uint32_t channels,
                        std::span<int16_t> out);

// An input callback handing each block to `sink` as mono 16-bit samples, built in storage made
// once; a fault is reported, never thrown into the sound server's thread.
using MonoSink = std::function<void(std::span<const int16_t>)>;
platform::InputCallback mono_input_callback(uint32_t channels, uint32_t sample_rate, MonoSink sink);

// ---- Level probe ----

// Shared between a probe stream's callback and the caller; only ever grows.
using PeakCell = std::shared_ptr<std::atomic<float>>;

// The probe stream's data callbacks: the block's mono RMS (16-bit units) raises the peak.
void probe_callback_f32(const PeakCell& peak, uint32_t channels, std::span<const float> block);
void probe_callback_i16(const PeakCell& peak, uint32_t channels, std::span<const int16_t> block);

// Listens to an input for `duration` (sleeping through `clock`) and returns the loudest
// block's RMS in 16-bit units (0..32768), or an error text.
std::expected<float, std::string> open_level_probe(const platform::AudioDevicePtr& device,
                                                   std::chrono::nanoseconds duration,
                                                   platform::Clock& clock);

// ---- Level history of a recording ----

// One 20 ms block of a recording.
struct VoiceBlock {
  float db = -90.0f;   // RMS level, dBFS, floor -90
  bool clip = false;   // a sample of magnitude 32000 or more
  bool voice = false;  // the voice detector reached 0.6 during the block
};

inline constexpr size_t kVoiceHistoryMax = 400;  // 8 s of 20 ms blocks: the default limit
// The longest limit a meter may be given: 125 s of 20 ms blocks.
inline constexpr size_t kVoiceHistoryLimitMax = 6250;

// The last `limit()` blocks, oldest first, in storage allocated when the limit is set: the
// processing thread appends one every 20 ms and must not allocate.
class VoiceHistory {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = VoiceBlock;
    using difference_type = std::ptrdiff_t;
    using pointer = const VoiceBlock*;
    using reference = const VoiceBlock&;
    const_iterator() = default;
    const_iterator(const VoiceHistory* h, size_t i) : h_(h), i_(i) {}
    reference operator*() const { return (*h_)[i_]; }
    pointer operator->() const { return &(*h_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const VoiceHistory* h_ = nullptr;
    size_t i_ = 0;
  };

  VoiceHistory() : blocks_(kVoiceHistoryMax) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t limit() const { return blocks_.size(); }
  const VoiceBlock& operator[](size_t i) const { return blocks_[(head_ + i) % blocks_.size()]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  // Empties the history and keeps at most `limit` blocks from now on (1 ..
  // kVoiceHistoryLimitMax); allocates.
  void set_limit(size_t limit) {
    limit = std::clamp<size_t>(limit, 1, kVoiceHistoryLimitMax);
    blocks_.assign(limit, VoiceBlock{});
    clear();
  }

  // Drops the oldest block when full.
  void push_back(const VoiceBlock& block) {
    const size_t cap = blocks_.size();
    if (size_ == cap) {
      blocks_[head_] = block;
      head_ = (head_ + 1) % cap;
    } else {
      blocks_[(head_ + size_++) % cap] = block;
    }
  }
  template <class It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }
  void clear() { head_ = size_ = 0; }

 private:
  std::vector<VoiceBlock> blocks_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Level history of a recording, oldest block first.
struct VoiceMeter {
  VoiceHistory history;
  bool hasDetector = false;  // only meters at 48000 Hz have a voice detector
  bool raw = false;          // captured without the system's own processing

  // The block being measured (voice_meter_push, audio/capture.hpp).
  uint64_t blockLen = 1;  // samples per 20 ms block
  double sumSq = 0.0;
  uint64_t count = 0;
  float maxProb = 0.0f;
  bool blockClip = false;
  // The suppressor run only for its voice probability, with its 480-sample frame. Absent
  // when the owner supplies the probabilities (voice_meter_push_scored).
  std::shared_ptr<NoiseSuppressor> detector;
  std::vector<float> detectorIn;
  std::vector<float> detectorOut;
};

}  // namespace tolvera
