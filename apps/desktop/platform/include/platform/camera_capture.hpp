#pragma once
// Webcams: listing them, opening one with a format request, and reading its frames.
//
// Thread contract: a CameraCapture may be used from any thread; a CameraDevice by one thread
// at a time (the capture thread). Failures come back as the system's or the layer's text.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tolvera::platform {

struct CameraInfo {
  uint32_t index = 0;  // position among the capture devices, from 0
  std::string name;
  // Stays with the camera while others come and go (its bus and name); "" when the layer has
  // none.
  std::string key = {};
};

// A camera by its position, or by the layer's own identifier text (a device path or a key
// here).
using CameraId = std::variant<uint32_t, std::string>;

struct CameraFormatRequest {
  // Unchanged: the device is opened as it is, its format untouched (to ask what it offers).
  enum class Kind { Closest, HighestFrameRate, Unchanged };
  Kind kind = Kind::Closest;
  uint32_t width = 0;  // Closest: the wanted size, pixel format and rate
  uint32_t height = 0;
  std::string pixel_format;  // "MJPEG", "YUYV", "NV12", "GRAY", "RAWRGB", "RAWBGR"
  uint32_t fps = 0;
  std::vector<std::string> allowed;  // pixel formats the caller can decode
};

struct CameraFormat {
  std::string pixel_format;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
};

struct CameraFrame {
  std::string pixel_format;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;
};

class CameraDevice {
 public:
  virtual ~CameraDevice() = default;
  virtual std::expected<void, std::string> open_stream() = 0;
  virtual CameraFormat format() const = 0;
  // Every named pixel format, size and frame rate the device offers, in the driver's order.
  virtual std::expected<std::vector<CameraFormat>, std::string> formats() const = 0;
  // Blocks until the camera delivers a frame (or fails).
  virtual std::expected<CameraFrame, std::string> read_frame() = 0;
  virtual void stop_stream() = 0;
};

class CameraCapture {
 public:
  virtual ~CameraCapture() = default;
  virtual std::expected<std::vector<CameraInfo>, std::string> list() = 0;
  virtual std::expected<std::unique_ptr<CameraDevice>, std::string> open(
      const CameraId& id, const CameraFormatRequest& request) = 0;
};

}  // namespace tolvera::platform
