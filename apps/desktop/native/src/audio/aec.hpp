#pragma once
// The signal-processing engines behind small interfaces, so tests use recording fakes and
// another engine can replace either: the capture chain's one engine (echo canceller and noise
// suppressor in a single instance, 10 ms frames at 16 kHz mono, the rate the frames go out
// at) and the stand-alone noise suppressor with its voice probability that the voice meters
// use (480-sample frames at 48 kHz in 16-bit units).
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
inline constexpr uint32_t kEngineRate = 16000;
inline constexpr size_t kEngineFrame = 160;  // 10 ms at 16 kHz, far end and capture alike
inline constexpr size_t kEchoRenderFrame = kEngineFrame;
inline constexpr int kEchoStreamDelayMs = 40;

class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;
  // Which stages the next capture frames go through; a stage switched on starts afresh.
  // False when the engine refused a stage.
  virtual bool set_stages(bool echo, bool suppression) = 0;
  // One 10 ms far-end frame, floats in -1..1. False when the engine rejected it.
  virtual bool process_render(std::span<const float> frame) = 0;
  virtual void set_stream_delay_ms(int delay_ms) = 0;
  // One 10 ms capture frame, floats in -1..1, into `out` (same length). False when the
  // engine rejected it; `out` is then unspecified.
  virtual bool process_capture(std::span<const float> in, std::span<float> out) = 0;
  // Of the last capture frame: its mean square after the canceller and before suppression
  // (on the -1..1 scale), and the probability 0..1 that it held speech (while suppression
  // runs).
  virtual double echo_output_power() const = 0;
  virtual float voice_probability() const = 0;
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
  std::function<std::unique_ptr<CaptureEngine>()> engine;
  std::function<std::unique_ptr<NoiseSuppressor>()> suppressor;
};

// The WebRTC audio-processing engines, with no gain control of their own: the capture
// engine (the canceller with its high-pass filter, the suppressor with voice probability);
// the stand-alone suppressor.
std::unique_ptr<CaptureEngine> webrtc_capture_engine_new();
std::unique_ptr<NoiseSuppressor> webrtc_noise_suppressor_new();
const ProcessingFactory& webrtc_processing();

}  // namespace tolvera
