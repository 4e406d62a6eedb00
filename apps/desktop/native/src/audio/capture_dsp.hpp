#pragma once
// The processing thread of one capture ("vq-{tag}-dsp"): takes the mono blocks the device
// callback (or the direct-capture thread) offers, and runs level metering, resampling to
// 16 kHz, echo cancellation against the headphones and noise suppression (one engine at
// 16 kHz), voice and quality metering and the frame chunker.
//
// Thread contract: producers call capture_queue_try_send from any thread, real-time ones
// included (it never blocks, locks or allocates). A CaptureProcessor belongs to its
// processing thread; the thread ends by itself once every sender is gone.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/aec.hpp"
#include "audio/capture.hpp"
#include "audio/dsp.hpp"
#include "audio/player.hpp"
#include "base/rt/channel.hpp"

namespace tolvera {

// ---- Capture queue ----

inline constexpr size_t kCaptureQueueCap = 512;
// Samples one queued block holds; a longer device block is offered in several.
inline constexpr size_t kCaptureBlockMax = 2048;

// Mono 16-bit samples at the capture rate, held in place so queueing allocates nothing.
struct CaptureBlock {
  uint32_t size = 0;
  std::array<int16_t, kCaptureBlockMax> samples;
  std::span<const int16_t> view() const { return {samples.data(), size}; }
};
using CaptureSender = rt::Sender<CaptureBlock>;
using CaptureReceiver = rt::Receiver<CaptureBlock>;

std::pair<CaptureSender, CaptureReceiver> capture_queue_new();
// One attempt per block, never waiting: a full queue drops and counts the block, a closed
// one (the processing thread ended) drops it uncounted.
rt::SendResult capture_queue_try_send(const CaptureSender& sender, std::span<const int16_t> mono);
// The same for interleaved device samples, downmixed into the queued block itself.
void capture_callback_f32(const CaptureSender& sender, uint32_t channels,
                          std::span<const float> samples);
void capture_callback_i16(const CaptureSender& sender, uint32_t channels,
                          std::span<const int16_t> samples);

// ---- Engine stage ----

// The capture engine's place in the chain, at 16 kHz: a small machine driven by the echo and
// suppression switches. With both off the engine is not called and what waited for a whole
// 10 ms frame goes out ahead of the block. Echo off, the far-end reference is dropped as it
// arrives; switched on, it starts from an empty reference. Echo on, the far end goes in first,
// and the stage keeps the figures the status shows: the level the canceller removed over 1 s
// windows with enough far-end activity, and the seconds of far end and of it cancelled
// (halved together past 60 s so they follow the recent call). The canceller itself runs only
// while the far end was loud within the last 2 s: with nothing played nothing can echo, and
// its fixed delay (7 ms) is not paid. Suppression on, each frame's voice probability is
// scored where the frame completes in the block.
class EngineStage {
 public:
  // `ref` null: a stage without echo cancellation.
  EngineStage(std::unique_ptr<CaptureEngine> engine, EchoRefRingPtr ref, EchoStatsPtr stats);

  // One 16 kHz block, in place; `scratch` is working space the caller lends.
  void process(bool echo, bool suppression, std::vector<int16_t>& work,
               std::vector<int16_t>& scratch, std::vector<VoiceScore>& scores);
  bool has_echo() const { return ref_ != nullptr; }
  bool echo_on() const { return echoOn_; }
  // Whether the canceller is in the path now.
  bool cancelling() const { return engineEcho_; }
  // Samples waiting for a whole frame.
  size_t pending() const { return captureIn_.size(); }

 private:
  void set_echo(bool on);
  void flush(std::vector<int16_t>& work, std::vector<int16_t>& scratch);
  // Takes the far end of this block; whether it was loud enough to echo.
  bool take_far_end();
  // Gives the canceller the whole far-end frames taken, or drops them while it is out.
  void feed_far_end(bool cancelling);
  bool far_active() const;
  void run_frames(bool cancelling, bool suppression, std::vector<int16_t>& work,
                  std::vector<VoiceScore>& scores);
  void count_frame(double inPower, double outPower);

  std::unique_ptr<CaptureEngine> engine_;
  EchoRefRingPtr ref_;
  EchoStatsPtr stats_;
  std::vector<float> captureIn_;
  std::array<float, kEngineFrame> captureOut_{};
  std::vector<float> renderIn_;
  std::vector<int16_t> farScratch_;
  std::vector<int16_t> processed_;
  bool echoOn_ = false;
  // What the engine was last set to run; both off before its first frame.
  bool engineEcho_ = false;
  bool engineSuppression_ = false;
  uint32_t dither_ = 0x12345678;
  uint64_t frameCounter_ = 0;
  std::optional<uint64_t> lastLoudFrame_;
  uint64_t farActiveFrames_ = 0;
  uint64_t cancelledFrames_ = 0;
  double sumIn_ = 0.0;
  double sumOut_ = 0.0;
  uint32_t windowFrames_ = 0;
};

// ---- Processor ----

struct CaptureProcessor {
  CaptureCtx ctx;
  uint32_t rate = 0;
  CaptureFlagsPtr flags;
  bool qualityOn = false;
  const ProcessingFactory* factory = nullptr;

  Resampler resampler;
  // Echo cancellation with an echo reference, noise suppression with flags at 48000 Hz.
  std::optional<EngineStage> engine;
  bool suppression = false;

  // The voice meter's probabilities come from the engine's frames while it suppresses; an
  // engine of its own (made on first need) scores the frames only while suppression is off.
  std::unique_ptr<CaptureEngine> detector;
  // Whether the microphone's noise floor calls for the suppressor, judged from the meter once
  // a second: a clean microphone goes without it and its fixed delay (6 ms), and gets it back
  // within a second of turning noisy.
  bool noisy = true;
  uint32_t cleanSeconds = 0;
  std::vector<float> detectorIn;
  std::array<float, kEngineFrame> detectorOut{};
  std::vector<VoiceScore> scores;

  // Working space reused block after block: the block at 16 kHz as captured (what the meters
  // measure) and as processed (what is sent).
  std::vector<int16_t> resampled;
  std::vector<int16_t> work;
  std::vector<int16_t> scratch;
};

// The engine cancels echo only with an echo reference and suppresses noise only with flags at
// 48000 Hz; quality metering is on with flags. `factory` must outlive the processor.
CaptureProcessor capture_processor_new(uint32_t captureRate, CaptureCtx ctx, CaptureFlagsPtr flags,
                                       EchoRefRingPtr echoRef,
                                       const ProcessingFactory& factory = webrtc_processing());

// One block through the whole chain (metering to the chunker).
void capture_process_block(CaptureProcessor& processor, std::span<const int16_t> block);

// The thread body: processes blocks until the queue is empty and every sender gone,
// reporting new drops after each block.
void capture_dsp_thread(std::string tag, CaptureProcessor processor, CaptureReceiver receiver);

// Starts "vq-{tag}-dsp" with a fresh 512-block queue and returns the queue's sender; the
// channel counts the dropped blocks. Error: "thread de processamento da captura: {}".
std::expected<CaptureSender, std::string> spawn_capture_dsp(std::string tag,
                                                            CaptureProcessor processor);

}  // namespace tolvera
