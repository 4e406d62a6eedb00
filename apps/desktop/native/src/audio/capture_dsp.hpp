#pragma once
// The processing thread of one capture ("vq-{tag}-dsp"): takes the mono blocks the device
// callback (or the direct-capture thread) offers, and runs level metering, echo cancellation
// against the headphones, voice and quality metering, noise suppression, resampling to
// 16 kHz and the frame chunker.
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

// ---- Echo stage ----

// The echo canceller's place in the chain, a small machine driven by the echo switch. Off, the
// far-end reference is dropped as it arrives. Switched on, it starts from an empty reference.
// Switched off, what waited for a whole 10 ms canceller frame goes out ahead of the block. On,
// it feeds the far end first, cancels whole frames, and keeps the figures the status shows:
// the level removed over 1 s windows with enough far-end activity, and the seconds of far end
// and of it cancelled (halved together past 60 s so they follow the recent call).
class EchoStage {
 public:
  EchoStage(uint32_t captureRate, std::unique_ptr<EchoCanceller> canceller, EchoRefRingPtr ref,
            EchoStatsPtr stats);

  // One block, in place; `scratch` is working space the caller lends.
  void process(bool wanted, std::vector<int16_t>& work, std::vector<int16_t>& scratch);
  // Samples of one canceller frame.
  size_t frame_length() const { return frameLen_; }
  bool engaged() const { return engaged_; }

 private:
  void engage();
  void disengage(std::vector<int16_t>& work, std::vector<int16_t>& scratch);
  // Whether the far end of this block was loud enough to echo.
  bool feed_far_end();
  void cancel_frames(std::vector<int16_t>& work);
  void count_frame(double inPower, double outPower);

  std::unique_ptr<EchoCanceller> canceller_;
  EchoRefRingPtr ref_;
  EchoStatsPtr stats_;
  size_t frameLen_ = 0;
  std::vector<float> captureIn_;
  std::vector<float> captureOut_;
  std::vector<float> renderIn_;
  std::vector<int16_t> farScratch_;
  std::vector<int16_t> processed_;
  bool engaged_ = false;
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

  std::optional<EchoStage> echo;  // only with an echo reference and a canceller

  // noise suppressor (48000 Hz with flags only)
  std::unique_ptr<NoiseSuppressor> suppressor;
  std::vector<float> nsIn;
  std::array<float, kSuppressorFrame> nsOut{};
  bool nsActive = false;

  // The voice meter's probabilities come from the suppressor's frames while it runs; a
  // detector of its own (made on first need) scores the frames only while it is off.
  std::unique_ptr<NoiseSuppressor> detector;
  std::vector<float> detectorIn;
  std::vector<VoiceScore> scores;

  Resampler resampler;

  // Working space reused block after block.
  std::vector<int16_t> work;
  std::vector<int16_t> scratch;
  std::vector<int16_t> resampled;
};

// The canceller is made only with an echo reference, the suppressor only with flags at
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
