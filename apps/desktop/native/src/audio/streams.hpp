#pragma once
// Streams of the audio layer as the product uses them: output streams that play a player's
// mix in the device's format and layout, the error handling shared by every stream, the
// downmix of captured blocks, the level probe of an input, and the level history of a
// recording.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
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

// ---- Stream errors ----

using LostFlag = std::shared_ptr<std::atomic<bool>>;

struct StreamErrorContext {
  std::string tag;  // names the stream in logs: "cable", "phones", "mictest", "probe", ...
  LostFlag lost;    // optional; set when the device or the stream's resources are lost
};

// Marks a lost device and logs the error; underruns only warn and are counted.
void stream_error_callback(const StreamErrorContext& context, const platform::StreamError& error);
// The error callback handed to the audio layer for one stream.
platform::StreamErrorCallback stream_error_handler(std::string tag, LostFlag lost);
// Underruns reported by any stream of the process.
uint64_t stream_underrun_count();

// ---- Output streams ----

struct OutputStream {
  std::unique_ptr<platform::AudioStream> stream;  // playback stops when released
  std::string format;                             // "I16" or "F32"
  LostFlag lost;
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

// In order: "in" translation, monitor, the headphones' own queue, then the room tracks.
std::vector<PlayerSource> phones_sources(const PhonesRun& run);
// Empties the echo reference, then opens the output with the tag "phones". Error:
// "fones \"{name}\": {err}".
std::expected<OutputStream, std::string> open_phones_output(const PhonesRun& run,
                                                            const platform::AudioDevicePtr& device,
                                                            std::string_view name);

// Output devices to try when the wanted one fails, one at a time.
struct OutputCandidates {
  std::vector<platform::AudioDevicePtr> devices;
  size_t next = 0;
  std::function<bool(const platform::AudioDevicePtr&)> filter;  // none accepts all
};
struct NamedOutput {
  platform::AudioDevicePtr device;
  std::string name;
};
// The next accepted device that is not `excluded`, not blank-named and not virtual.
std::optional<NamedOutput> next_real_output_device(DeviceMemory& memory,
                                                   OutputCandidates& candidates,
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

// ---- Level probe ----

// Shared between a probe stream's callback and the caller; only ever grows.
using PeakCell = std::shared_ptr<std::atomic<float>>;

// The probe stream's data callbacks: the block's mono RMS (16-bit units) raises the peak.
void probe_callback_f32(const PeakCell& peak, uint32_t channels, std::span<const float> block);
void probe_callback_i16(const PeakCell& peak, uint32_t channels, std::span<const int16_t> block);

// Listens to an input for `duration` (sleeping through `clock`) and returns the loudest
// block's RMS in 16-bit units (0..32768), or an error text.
std::expected<float, std::string> open_level_probe(
    const platform::AudioDevicePtr& device, std::chrono::nanoseconds duration,
    platform::Clock& clock = platform::system_clock());

// ---- Level history of a recording ----

// One 20 ms block of a recording.
struct VoiceBlock {
  float db = -90.0f;   // RMS level, dBFS, floor -90
  bool clip = false;   // a sample of magnitude 32000 or more
  bool voice = false;  // the voice detector reached 0.6 during the block
};

// Level history of a recording, oldest block first.
struct VoiceMeter {
  std::deque<VoiceBlock> history;
  uint64_t maxHistory = 400;
  bool hasDetector = false;  // only meters at 48000 Hz have a voice detector
  bool raw = false;          // captured without the system's own processing

  // The block being measured (voice_meter_push, audio/capture.hpp).
  uint64_t blockLen = 1;  // samples per 20 ms block
  double sumSq = 0.0;
  uint64_t count = 0;
  float maxProb = 0.0f;
  bool blockClip = false;
  // The suppressor run only for its voice probability, with its 480-sample frame.
  std::shared_ptr<NoiseSuppressor> detector;
  std::vector<float> detectorIn;
  std::vector<float> detectorOut;
};

}  // namespace tolvera
