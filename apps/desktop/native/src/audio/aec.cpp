#include "audio/aec.hpp"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>

namespace tolvera {
namespace {

using webrtc::AudioProcessing;

std::unique_ptr<AudioProcessing> make_apm(bool for_echo) {
  webrtc::Config config;
  // The library's own gain control would fight the chunker's.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  if (for_echo) config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  std::unique_ptr<AudioProcessing> apm(AudioProcessing::Create(config));
  if (!apm) return nullptr;
  apm->gain_control()->Enable(false);
  apm->level_estimator()->Enable(false);
  if (for_echo) {
    apm->high_pass_filter()->Enable(true);
    apm->noise_suppression()->Enable(false);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    if (apm->echo_cancellation()->Enable(true) != AudioProcessing::kNoError) return nullptr;
  } else {
    apm->high_pass_filter()->Enable(false);
    apm->echo_cancellation()->Enable(false);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    if (apm->noise_suppression()->Enable(true) != AudioProcessing::kNoError) return nullptr;
  }
  return apm;
}

class WebRtcEchoCanceller final : public EchoCanceller {
 public:
  WebRtcEchoCanceller(std::unique_ptr<AudioProcessing> apm, uint32_t capture_rate)
      : apm_(std::move(apm)),
        capture_(static_cast<int>(capture_rate), 1),
        render_(static_cast<int>(kEchoRenderRate), 1) {}

  bool process_render(std::span<const float> frame) override {
    if (frame.size() != render_.num_frames()) return false;
    std::copy(frame.begin(), frame.end(), render_out_.begin());
    float* channel = render_out_.data();
    const float* in = frame.data();
    return apm_->ProcessReverseStream(&in, render_, render_, &channel) == AudioProcessing::kNoError;
  }

  void set_stream_delay_ms(int delay_ms) override { apm_->set_stream_delay_ms(delay_ms); }

  bool process_capture(std::span<const float> in, std::span<float> out) override {
    if (in.size() != capture_.num_frames() || out.size() != in.size()) return false;
    const float* src = in.data();
    float* dst = out.data();
    return apm_->ProcessStream(&src, capture_, capture_, &dst) == AudioProcessing::kNoError;
  }

 private:
  std::unique_ptr<AudioProcessing> apm_;
  webrtc::StreamConfig capture_;
  webrtc::StreamConfig render_;
  std::array<float, kEchoRenderFrame> render_out_{};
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

std::unique_ptr<EchoCanceller> webrtc_echo_canceller_new(uint32_t capture_rate) {
  if (capture_rate < 100) return nullptr;
  auto apm = make_apm(true);
  if (!apm) return nullptr;
  return std::make_unique<WebRtcEchoCanceller>(std::move(apm), capture_rate);
}

std::unique_ptr<NoiseSuppressor> webrtc_noise_suppressor_new() {
  auto apm = make_apm(false);
  if (!apm) return nullptr;
  return std::make_unique<WebRtcNoiseSuppressor>(std::move(apm));
}

const ProcessingFactory& webrtc_processing() {
  static const ProcessingFactory factory{
      [](uint32_t rate) { return webrtc_echo_canceller_new(rate); },
      [] { return webrtc_noise_suppressor_new(); }};
  return factory;
}

}  // namespace tolvera
