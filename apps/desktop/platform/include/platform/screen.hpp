#pragma once
// The windows on the desktop and pictures of them: top-level windows with their owner
// process and state, capture of one window or one monitor, the monitors themselves.
//
// Thread contract: any thread; a backend serialises its calls internally. Pixels are BGRX,
// 4 bytes per pixel (blue, green, red, ignored), rows top-down without padding.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tolvera::platform {

struct ScreenRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int64_t width() const { return int64_t{right} - left; }
  int64_t height() const { return int64_t{bottom} - top; }
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Opaque; valid while the window exists.
struct WindowId {
  uint64_t value = 0;
  friend bool operator==(const WindowId&, const WindowId&) = default;
};

struct TopLevelWindow {
  WindowId id;
  uint32_t pid = 0;  // 0 when the owner is unknown
  ScreenRect rect;   // desktop coordinates; empty when unreadable
  bool visible = false;
  bool iconic = false;   // minimised
  bool cloaked = false;  // hidden by the compositor while mapped
  uint32_t title_length = 0;
};

struct ScreenMonitor {
  uint64_t id = 0;
  ScreenRect rect;
  bool primary = false;
};

struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgrx;  // width * height * 4 bytes
};

enum class ScreenErrorKind {
  Unavailable,  // no display could be reached
  NotFound,     // the window or monitor is gone
  NoMemory,     // the picture's buffer could not be made
  Failed,       // the system refused the capture
};

// The text is the system's detail, for logs.
using ScreenError = Error<ScreenErrorKind, ScreenErrorKind::Failed>;

class Screen {
 public:
  virtual ~Screen() = default;

  // Every top-level window, in the system's listing order.
  virtual std::expected<std::vector<TopLevelWindow>, ScreenError> top_level_windows() = 0;
  // The full path of the process's executable; "" when it cannot be read.
  virtual std::string process_image_path(uint32_t pid) = 0;
  // The window's own content at its current size, also where other windows cover it.
  virtual std::expected<Pixels, ScreenError> capture_window(WindowId window) = 0;

  // The monitor the window overlaps most, else the closest one.
  virtual std::expected<ScreenMonitor, ScreenError> monitor_nearest(WindowId window) = 0;
  virtual std::expected<ScreenMonitor, ScreenError> primary_monitor() = 0;
  // What the monitor shows now.
  virtual std::expected<Pixels, ScreenError> capture_monitor(const ScreenMonitor& monitor) = 0;
};

}  // namespace tolvera::platform
