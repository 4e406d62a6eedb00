#include "support/fake_processing.hpp"

#include <algorithm>
#include <utility>

namespace tolvera::test {
namespace {

class RecordingCanceller final : public EchoCanceller {
 public:
  explicit RecordingCanceller(std::shared_ptr<ProcessingLog> log) : log_(std::move(log)) {}
  bool process_render(std::span<const float> frame) override {
    note("render " + std::to_string(frame.size()));
    return true;
  }
  void set_stream_delay_ms(int delay_ms) override { note("delay " + std::to_string(delay_ms)); }
  bool process_capture(std::span<const float> in, std::span<float> out) override {
    note("capture " + std::to_string(in.size()));
    std::lock_guard lock(log_->mutex);
    if (log_->reject_capture) return false;
    for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] * log_->canceller_gain;
    return true;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back(std::move(call));
  }
  std::shared_ptr<ProcessingLog> log_;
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

ProcessingFactory recording_processing(std::shared_ptr<ProcessingLog> log, bool canceller,
                                       bool suppressor) {
  ProcessingFactory factory;
  if (canceller)
    factory.canceller = [log](uint32_t) -> std::unique_ptr<EchoCanceller> {
      return std::make_unique<RecordingCanceller>(log);
    };
  if (suppressor)
    factory.suppressor = [log]() -> std::unique_ptr<NoiseSuppressor> {
      return std::make_unique<RecordingSuppressor>(log);
    };
  return factory;
}

}  // namespace tolvera::test
