#include "audio/aec.hpp"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tolvera {
namespace {

using webrtc::AudioProcessing;

double mean_square(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += double{v} * double{v};
  return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

std::unique_ptr<AudioProcessing> make_apm(bool for_engine) {
  webrtc::Config config;
  // The library's own gain control would fight the chunker's.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  if (for_engine) config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  std::unique_ptr<AudioProcessing> apm(AudioProcessing::Create(config));
  if (!apm) return nullptr;
  apm->gain_control()->Enable(false);
  apm->level_estimator()->Enable(false);
  apm->high_pass_filter()->Enable(false);
  apm->echo_cancellation()->Enable(false);
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  if (apm->noise_suppression()->Enable(!for_engine) != AudioProcessing::kNoError) return nullptr;
  return apm;
}

// Both stages in one instance at 16 kHz: a single pass, and no band splitting.
class WebRtcCaptureEngine final : public CaptureEngine {
 public:
  explicit WebRtcCaptureEngine(std::unique_ptr<AudioProcessing> apm)
      : apm_(std::move(apm)), config_(static_cast<int>(kEngineRate), 1) {}

  bool set_stages(bool echo, bool suppression) override {
    bool ok = true;
    if (echo != echo_) {
      // The canceller comes with its high-pass filter; the suppressor alone runs without.
      auto* canceller = apm_->echo_cancellation();
      ok = apm_->high_pass_filter()->Enable(echo) == AudioProcessing::kNoError && ok;
      ok = canceller->Enable(echo) == AudioProcessing::kNoError && ok;
      if (echo) ok = canceller->enable_metrics(true) == AudioProcessing::kNoError && ok;
      echo_ = canceller->is_enabled();
      removedDb_ = 0.0;
      framesToMetrics_ = 0;
    }
    if (suppression != suppression_) {
      ok = apm_->noise_suppression()->Enable(suppression) == AudioProcessing::kNoError && ok;
      suppression_ = apm_->noise_suppression()->is_enabled();
    }
    return ok;
  }

  bool process_render(std::span<const float> frame) override {
    if (frame.size() != kEngineFrame) return false;
    std::copy(frame.begin(), frame.end(), render_.begin());
    float* channel = render_.data();
    const float* in = frame.data();
    return apm_->ProcessReverseStream(&in, config_, config_, &channel) == AudioProcessing::kNoError;
  }

  void set_stream_delay_ms(int delay_ms) override { apm_->set_stream_delay_ms(delay_ms); }

  bool process_capture(std::span<const float> in, std::span<float> out) override {
    if (in.size() != kEngineFrame || out.size() != in.size()) return false;
    const float* src = in.data();
    float* dst = out.data();
    if (apm_->ProcessStream(&src, config_, config_, &dst) != AudioProcessing::kNoError)
      return false;
    if (!echo_ || !suppression_) {
      echoOut_ = mean_square(echo_ ? std::span<const float>(out) : in);
      return true;
    }
    // The suppressor works on the canceller's output in place, so what the canceller alone
    // removed comes from its own measurement, refreshed every 100 ms.
    if (framesToMetrics_-- == 0) {
      framesToMetrics_ = 9;
      webrtc::EchoCancellation::Metrics metrics;
      if (apm_->echo_cancellation()->GetMetrics(&metrics) == AudioProcessing::kNoError)
        removedDb_ = std::max(0, metrics.echo_return_loss_enhancement.instant);
    }
    echoOut_ = mean_square(in) / std::pow(10.0, removedDb_ / 10.0);
    return true;
  }

  double echo_output_power() const override { return echoOut_; }

  float voice_probability() const override {
    if (!suppression_) return 0.0f;
    return std::clamp(apm_->noise_suppression()->speech_probability(), 0.0f, 1.0f);
  }

 private:
  std::unique_ptr<AudioProcessing> apm_;
  webrtc::StreamConfig config_;
  std::array<float, kEngineFrame> render_{};
  bool echo_ = false;
  bool suppression_ = false;
  double echoOut_ = 0.0;
  double removedDb_ = 0.0;
  int framesToMetrics_ = 0;
};

class WebRtcNoiseSuppressor final : public NoiseSuppressor {
 public:
  explicit WebRtcNoiseSuppressor(std::unique_ptr<AudioProcessing> apm)
      : apm_(std::move(apm)), config_(48000, 1) {}

  float process(std::span<const float, kSuppressorFrame> in,
                std::span<float, kSuppressorFrame> out) override {
    for (size_t i = 0; i < kSuppressorFrame; ++i) scratch_[i] = in[i] * (1.0f / 32768.0f);
    float* channel = scratch_.data();
    if (apm_->ProcessStream(&channel, config_, config_, &channel) != AudioProcessing::kNoError) {
      std::copy(in.begin(), in.end(), out.begin());
      return 0.0f;
    }
    for (size_t i = 0; i < kSuppressorFrame; ++i) out[i] = scratch_[i] * 32768.0f;
    return std::clamp(apm_->noise_suppression()->speech_probability(), 0.0f, 1.0f);
  }

 private:
  std::unique_ptr<AudioProcessing> apm_;
  webrtc::StreamConfig config_;
  std::array<float, kSuppressorFrame> scratch_{};
};

}  // namespace

std::unique_ptr<CaptureEngine> webrtc_capture_engine_new() {
  auto apm = make_apm(true);
  if (!apm) return nullptr;
  return std::make_unique<WebRtcCaptureEngine>(std::move(apm));
}

std::unique_ptr<NoiseSuppressor> webrtc_noise_suppressor_new() {
  auto apm = make_apm(false);
  if (!apm) return nullptr;
  return std::make_unique<WebRtcNoiseSuppressor>(std::move(apm));
}

const ProcessingFactory& webrtc_processing() {
  static const ProcessingFactory factory{[] { return webrtc_capture_engine_new(); },
                                         [] { return webrtc_noise_suppressor_new(); }};
  return factory;
}

}  // namespace tolvera
