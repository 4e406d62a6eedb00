#include "shell/window_helpers.hpp"

#include "platform/services.hpp"

namespace tolvera {

std::optional<Bounds> load_window_bounds(platform::App& app, std::string_view label) {
  return load_window_bounds(app.services().store(), label);
}

std::optional<MonitorRect> window_monitor_rect(platform::App& app, std::string_view label) {
  auto monitor = app.current_monitor(label);
  if (!monitor || !*monitor) monitor = app.primary_monitor();
  if (!monitor || !*monitor) return std::nullopt;
  const platform::Monitor& m = **monitor;
  return MonitorRect{m.position.x, m.position.y, m.size.width, m.size.height};
}

std::expected<void, std::string> window_set_position(platform::App& app, std::string_view label,
                                                     int32_t x, int32_t y) {
  return app.set_window_position(label, {x, y});
}

}  // namespace tolvera
