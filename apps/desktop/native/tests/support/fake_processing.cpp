#include "support/fake_processing.hpp"

#include <algorithm>
#include <utility>

namespace tolvera::test {
namespace {

class RecordingEngine final : public CaptureEngine {
 public:
  explicit RecordingEngine(std::shared_ptr<ProcessingLog> log) : log_(std::move(log)) {}
  bool set_stages(bool echo, bool suppression) override {
    echo_ = echo;
    suppression_ = suppression;
    note(std::string("stages ") + (echo && suppression ? "echo+ns"
                                   : echo              ? "echo"
                                   : suppression       ? "ns"
                                                       : "off"));
    return true;
  }
  bool process_render(std::span<const float> frame) override {
    note("render " + std::to_string(frame.size()));
    return true;
  }
  void set_stream_delay_ms(int delay_ms) override { note("delay " + std::to_string(delay_ms)); }
  bool process_capture(std::span<const float> in, std::span<float> out) override {
    note("capture " + std::to_string(in.size()));
    std::lock_guard lock(log_->mutex);
    if (log_->reject_capture) return false;
    const float echo = echo_ ? log_->canceller_gain : 1.0f;
    const float ns = suppression_ ? log_->suppressor_gain : 1.0f;
    double power = 0.0;
    for (size_t i = 0; i < in.size(); ++i) {
      const float cancelled = in[i] * echo;
      power += double{cancelled} * double{cancelled};
      out[i] = cancelled * ns;
    }
    echoOut_ = power / static_cast<double>(std::max<size_t>(in.size(), 1));
    probability_ = suppression_ ? log_->probability : 0.0f;
    return true;
  }
  double echo_output_power() const override { return echoOut_; }
  float voice_probability() const override { return probability_; }

 private:
  void note(std::string call) {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back(std::move(call));
  }
  std::shared_ptr<ProcessingLog> log_;
  bool echo_ = false;
  bool suppression_ = false;
  double echoOut_ = 0.0;
  float probability_ = 0.0f;
};

class RecordingSuppressor final : public NoiseSuppressor {
 public:
  explicit RecordingSuppressor(std::shared_ptr<ProcessingLog> log) : log_(std::move(log)) {}
  float process(std::span<const float, kSuppressorFrame> in,
                std::span<float, kSuppressorFrame> out) override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back("ns");
    for (size_t i = 0; i < kSuppressorFrame; ++i) out[i] = in[i] * log_->suppressor_gain;
    return log_->probability;
  }

 private:
  std::shared_ptr<ProcessingLog> log_;
};

}  // namespace

std::vector<std::string> ProcessingLog::take() {
  std::lock_guard lock(mutex);
  return std::exchange(calls, {});
}

size_t ProcessingLog::count(const std::string& call) {
  std::lock_guard lock(mutex);
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

ProcessingFactory recording_processing(std::shared_ptr<ProcessingLog> log, bool engine,
                                       bool suppressor) {
  ProcessingFactory factory;
  if (engine)
    factory.engine = [log]() -> std::unique_ptr<CaptureEngine> {
      return std::make_unique<RecordingEngine>(log);
    };
  if (suppressor)
    factory.suppressor = [log]() -> std::unique_ptr<NoiseSuppressor> {
      return std::make_unique<RecordingSuppressor>(log);
    };
  return factory;
}

}  // namespace tolvera::test
