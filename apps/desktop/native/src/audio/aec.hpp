#pragma once
// The two signal-processing engines of the capture chain behind small interfaces, so tests
// use recording fakes and another engine can replace either: the echo canceller (10 ms
// frames, far end at 16 kHz mono, capture at its own rate mono) and the noise suppressor
// with its voice probability (480-sample frames at 48 kHz in 16-bit units).
//
// Thread contract: an instance is used by one thread at a time (the capture's processing
// thread); the factories may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace tolvera {

inline constexpr uint32_t kEchoRenderRate = 16000;
inline constexpr size_t kEchoRenderFrame = 160;  // 10 ms at 16 kHz
inline constexpr int kEchoStreamDelayMs = 40;

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // One 10 ms far-end frame, floats in -1..1. False when the canceller rejected it.
  virtual bool process_render(std::span<const float> frame) = 0;
  virtual void set_stream_delay_ms(int delay_ms) = 0;
  // One 10 ms capture frame (capture rate / 100 samples) into `out` (same length). False
  // when the canceller rejected it; `out` is then unspecified.
  virtual bool process_capture(std::span<const float> in, std::span<float> out) = 0;
};

inline constexpr size_t kSuppressorFrame = 480;  // 10 ms at 48 kHz
inline constexpr float kVoiceThreshold = 0.6f;

class NoiseSuppressor {
 public:
  virtual ~NoiseSuppressor() = default;
  // 480 samples at 48 kHz in 16-bit units (not scaled to -1..1) into 480 cleaned ones;
  // returns the probability 0..1 that the frame holds speech.
  virtual float process(std::span<const float, kSuppressorFrame> in,
                        std::span<float, kSuppressorFrame> out) = 0;
};

// Makes the engines of one capture. Null results mean "not available"; the chain then runs
// without that stage.
struct ProcessingFactory {
  std::function<std::unique_ptr<EchoCanceller>(uint32_t capture_rate)> canceller;
  std::function<std::unique_ptr<NoiseSuppressor>()> suppressor;
};

// The WebRTC audio-processing engines: the canceller with its high-pass filter and no
// noise suppression or gain control of its own; the suppressor with voice probability.
std::unique_ptr<EchoCanceller> webrtc_echo_canceller_new(uint32_t capture_rate);
std::unique_ptr<NoiseSuppressor> webrtc_noise_suppressor_new();
const ProcessingFactory& webrtc_processing();

}  // namespace tolvera
