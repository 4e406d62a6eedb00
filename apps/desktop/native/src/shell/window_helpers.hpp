#pragma once
// Window helpers several parts of the shell share. Any thread: window calls run on the main
// thread inside the framework (queries wait for its answer).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_framework.hpp"
#include "settings/store.hpp"

namespace tolvera {

struct MonitorRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// The saved rectangle of window `label` in the store's "windows"; none on any failure,
// silently (nothing is logged or repaired).
std::optional<Bounds> load_window_bounds(platform::App& app, std::string_view label);

// The whole monitor (panels included) showing the window, else the primary one, else none.
std::optional<MonitorRect> window_monitor_rect(platform::App& app, std::string_view label);

// Moves the window's outer top-left corner to (x, y), physical pixels.
std::expected<void, std::string> window_set_position(platform::App& app, std::string_view label,
                                                     int32_t x, int32_t y);

}  // namespace tolvera
