#pragma once
// Scripted loopback devices: the list of labels, the format an open answers, and a device
// that goes away. Records every open and every frame written. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync.hpp"
#include "platform/video_output.hpp"

namespace tolvera::platform::fake {

class FakeVideoOutputs final : public VideoOutputs {
 public:
  struct Open {
    std::string path;
    uint32_t width = 0;
    uint32_t height = 0;
  };

  // What the next opens answer; YUYV at the asked size by default.
  void set_devices(std::vector<VideoOutputInfo> devices);
  void set_format(std::optional<VideoOutputFormat> format);
  // A gone device fails every write and is left out of the list until it comes back.
  void set_gone(bool gone);
  // What outputs answer for their readers; none (the driver does not tell) by default.
  void set_readers(std::optional<uint32_t> readers);

  struct IdleFrame {
    std::vector<uint8_t> bytes;
    uint32_t timeout_ms = 0;
  };
  // Every idle frame set, in order.
  std::vector<IdleFrame> idle_frames() const;

  std::vector<Open> opens() const;
  // The size of every frame written, in order, and the last frame's bytes.
  std::vector<size_t> frame_sizes() const;
  std::vector<uint8_t> last_frame() const;

  std::vector<VideoOutputInfo> list() override;
  std::expected<std::unique_ptr<VideoOutput>, std::string> open(const std::string& path,
                                                                uint32_t width,
                                                                uint32_t height) override;

 private:
  friend class FakeVideoOutput;
  mutable Mutex mutex_;
  std::vector<VideoOutputInfo> devices_ TOLVERA_GUARDED_BY(mutex_);
  std::optional<VideoOutputFormat> format_ TOLVERA_GUARDED_BY(mutex_);
  bool gone_ TOLVERA_GUARDED_BY(mutex_) = false;
  std::vector<Open> opens_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<size_t> frame_sizes_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<uint8_t> last_frame_ TOLVERA_GUARDED_BY(mutex_);
  std::optional<uint32_t> readers_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<IdleFrame> idle_frames_ TOLVERA_GUARDED_BY(mutex_);
};

}  // namespace tolvera::platform::fake
