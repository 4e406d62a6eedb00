#include "platform_fake/fake_video_outputs.hpp"

namespace tolvera::platform::fake {

// Writes land in the FakeVideoOutputs that opened it, which outlives it in every test.
class FakeVideoOutput final : public VideoOutput {
 public:
  FakeVideoOutput(FakeVideoOutputs* owner, VideoOutputFormat format)
      : owner_(owner), format_(std::move(format)) {}

  VideoOutputFormat format() const override { return format_; }

  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    MutexLock lock(owner_->mutex_);
    if (owner_->gone_) return std::unexpected(std::string("write: No such device"));
    if (frame.size() != format_.frame_bytes) {
      return std::unexpected(std::string("a frame of the wrong size"));
    }
    owner_->frame_sizes_.push_back(frame.size());
    owner_->last_frame_.assign(frame.begin(), frame.end());
    return {};
  }

  std::expected<void, std::string> set_idle_frame(std::span<const uint8_t> frame,
                                                  uint32_t timeout_ms) override {
    MutexLock lock(owner_->mutex_);
    if (owner_->gone_) return std::unexpected(std::string("keep_format: No such device"));
    if (frame.size() != format_.frame_bytes) {
      return std::unexpected(std::string("an idle frame of the wrong size"));
    }
    owner_->idle_frames_.push_back({{frame.begin(), frame.end()}, timeout_ms});
    return {};
  }

  std::optional<uint32_t> readers() override {
    MutexLock lock(owner_->mutex_);
    return owner_->readers_;
  }

 private:
  FakeVideoOutputs* owner_;
  VideoOutputFormat format_;
};

void FakeVideoOutputs::set_devices(std::vector<VideoOutputInfo> devices) {
  MutexLock lock(mutex_);
  devices_ = std::move(devices);
}

void FakeVideoOutputs::set_format(std::optional<VideoOutputFormat> format) {
  MutexLock lock(mutex_);
  format_ = std::move(format);
}

void FakeVideoOutputs::set_gone(bool gone) {
  MutexLock lock(mutex_);
  gone_ = gone;
}

void FakeVideoOutputs::set_readers(std::optional<uint32_t> readers) {
  MutexLock lock(mutex_);
  readers_ = readers;
}

std::vector<FakeVideoOutputs::IdleFrame> FakeVideoOutputs::idle_frames() const {
  MutexLock lock(mutex_);
  return idle_frames_;
}

std::vector<FakeVideoOutputs::Open> FakeVideoOutputs::opens() const {
  MutexLock lock(mutex_);
  return opens_;
}

std::vector<size_t> FakeVideoOutputs::frame_sizes() const {
  MutexLock lock(mutex_);
  return frame_sizes_;
}

std::vector<uint8_t> FakeVideoOutputs::last_frame() const {
  MutexLock lock(mutex_);
  return last_frame_;
}

std::vector<VideoOutputInfo> FakeVideoOutputs::list() {
  MutexLock lock(mutex_);
  if (gone_) return {};
  return devices_;
}

std::expected<std::unique_ptr<VideoOutput>, std::string> FakeVideoOutputs::open(
    const std::string& path, uint32_t width, uint32_t height) {
  MutexLock lock(mutex_);
  opens_.push_back({path, width, height});
  if (gone_) return std::unexpected(path + ": No such file or directory");
  VideoOutputFormat format =
      format_.value_or(VideoOutputFormat{"YUYV", width, height, 2 * width, 2 * width * height});
  return std::make_unique<FakeVideoOutput>(this, std::move(format));
}

}  // namespace tolvera::platform::fake
