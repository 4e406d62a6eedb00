#pragma once
// The virtual camera other programs read: a video output device the product writes whole
// frames into (a loopback device here), found by its label.
//
// Thread contract: VideoOutputs may be used from any thread; a VideoOutput by one thread at a
// time (the camera producer). Failures come back as the system's or the layer's text.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvera::platform {

struct VideoOutputInfo {
  std::string path;   // the device node
  std::string label;  // the name video programs list it under
};

// What an opened device takes: "YUYV" (packed 4:2:2) or "NV12", with each frame exactly
// `frame_bytes` long.
struct VideoOutputFormat {
  std::string pixel_format;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_line = 0;
  uint32_t frame_bytes = 0;
};

class VideoOutput {
 public:
  virtual ~VideoOutput() = default;
  virtual VideoOutputFormat format() const = 0;
  // One whole frame of format().frame_bytes; an error when the device refused it or is gone.
  virtual std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) = 0;
  // The frame readers get whenever nothing was written for `timeout_ms`, which also covers a
  // writer that died; kept by the device after this output closes. One whole frame.
  virtual std::expected<void, std::string> set_idle_frame(std::span<const uint8_t> frame,
                                                          uint32_t timeout_ms) = 0;
  // How many programs read the device, when the driver tells; none when it does not.
  virtual std::optional<uint32_t> readers() = 0;
};

class VideoOutputs {
 public:
  virtual ~VideoOutputs() = default;
  // The loopback devices in node order, whichever way they stream at the moment.
  virtual std::vector<VideoOutputInfo> list() = 0;
  // Opens the device at `path` and sets its format once: YUYV at the wanted size, else the
  // format and size the device takes when it is one of ours.
  virtual std::expected<std::unique_ptr<VideoOutput>, std::string> open(const std::string& path,
                                                                        uint32_t width,
                                                                        uint32_t height) = 0;
};

// The loopback driver's control device, which newer drivers have: one device added or removed
// while the others stay as they are.
class LoopbackControl {
 public:
  virtual ~LoopbackControl() = default;
  // A device with this label that announces capture only while written; its node number.
  virtual std::expected<uint32_t, std::string> add(const std::string& label) = 0;
  // Fails while the device is open.
  virtual std::expected<void, std::string> remove(uint32_t number) = 0;
};

}  // namespace tolvera::platform
