#pragma once
// Scripted webcams: the list (or its failure), what opening a camera gives, and each device's
// frames. Records every open. Any thread.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/camera_capture.hpp"

namespace tolvera::platform::fake {

// A device whose reads run `read` (which may block, fail or hand out frames).
class FakeCameraDevice final : public CameraDevice {
 public:
  using Reader = std::function<std::expected<CameraFrame, std::string>()>;
  FakeCameraDevice(CameraFormat format, Reader read, std::expected<void, std::string> stream = {})
      : format_(std::move(format)), read_(std::move(read)), stream_(std::move(stream)) {}
  std::expected<void, std::string> open_stream() override { return stream_; }
  CameraFormat format() const override { return format_; }
  std::expected<std::vector<CameraFormat>, std::string> formats() const override {
    return formats_;
  }
  void set_formats(std::expected<std::vector<CameraFormat>, std::string> formats) {
    formats_ = std::move(formats);
  }
  std::expected<CameraFrame, std::string> read_frame() override { return read_(); }
  void stop_stream() override {}

 private:
  CameraFormat format_;
  Reader read_;
  std::expected<void, std::string> stream_;
  std::expected<std::vector<CameraFormat>, std::string> formats_;
};

class FakeCameraCapture final : public CameraCapture {
 public:
  using Opener = std::function<std::expected<std::unique_ptr<CameraDevice>, std::string>(
      const CameraId&, const CameraFormatRequest&)>;

  void set_devices(std::expected<std::vector<CameraInfo>, std::string> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  void set_opener(Opener opener) {
    std::lock_guard lock(mutex_);
    opener_ = std::move(opener);
  }
  std::vector<std::pair<CameraId, CameraFormatRequest>> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::expected<std::vector<CameraInfo>, std::string> list() override {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  std::expected<std::unique_ptr<CameraDevice>, std::string> open(
      const CameraId& id, const CameraFormatRequest& request) override {
    Opener opener;
    {
      std::lock_guard lock(mutex_);
      opened_.emplace_back(id, request);
      opener = opener_;
    }
    if (!opener) return std::unexpected(std::string("no camera"));
    return opener(id, request);
  }

 private:
  mutable std::mutex mutex_;
  std::expected<std::vector<CameraInfo>, std::string> devices_;
  Opener opener_;
  std::vector<std::pair<CameraId, CameraFormatRequest>> opened_;
};

}  // namespace tolvera::platform::fake
