#pragma once
// The windows' geometry and pictures as the application handle's window calls take and give
// them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvera::platform {

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;  // the work area: the monitor less panels and docks
  PhysicalSize work_size;
  double scale_factor = 1;
};
// States a window manager keeps for a window.
struct WindowFlags {
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
};
// One window as a polling pass reads it. The rest is read only for a visible window; none
// where that read failed.
struct WindowGlance {
  std::string label;
  bool visible = false;
  std::optional<PhysicalPosition> outer_position;
  std::optional<PhysicalSize> outer_size;
  std::optional<PhysicalPosition> inner_position;  // the client area's top-left corner
  std::optional<double> scale_factor;
  std::optional<WindowFlags> flags;
};
struct DesktopGlance {
  // None when not asked for, when none of the windows is visible, or when unreadable.
  std::optional<PhysicalPosition> cursor;
  // Those of the labels asked for that exist, in the order asked.
  std::vector<WindowGlance> windows;
  const WindowGlance* find(std::string_view label) const {
    for (const WindowGlance& w : windows)
      if (w.label == label) return &w;
    return nullptr;
  }
};
// Compared whole, never read: its layout is the backend's.
using GlanceStamp = std::vector<int64_t>;
struct Snapshot {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

}  // namespace tolvera::platform
