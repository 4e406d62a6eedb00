#include "shell/island_captions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "base/build_info.hpp"
#include "base/json/write.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"
#include "shell/caption_window.hpp"
#include "shell/windows.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLabel = "captions";

int32_t truncate_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(v, double{std::numeric_limits<int32_t>::min()},
                                         double{std::numeric_limits<int32_t>::max()}));
}

bool centre_on_a_work_area(const ScreenRect& r, const std::vector<platform::Monitor>& monitors) {
  const int64_t cx = int64_t{r.x} + r.width / 2, cy = int64_t{r.y} + r.height / 2;
  for (const platform::Monitor& m : monitors) {
    const int64_t X = m.work_position.x, Y = m.work_position.y;
    if (cx >= X && cy >= Y && cx < X + m.work_size.width && cy < Y + m.work_size.height)
      return true;
  }
  return false;
}

}  // namespace

std::string_view caption_layout_mode(std::string_view mode) {
  if (mode == "below" || mode == "left" || mode == "free") return mode;
  if (mode == "rooms") return "below";
  return "island";
}

CaptionRect caption_default_rect(std::string_view mode, const platform::Monitor& monitor) {
  const int64_t X = monitor.work_position.x, Y = monitor.work_position.y;
  const int64_t W = monitor.work_size.width, H = monitor.work_size.height;
  auto R = [&](double v) -> int64_t { return round_half_away(v * monitor.scale_factor); };
  int64_t width = 0, height = 0, x = 0, y = 0;
  if (mode == "below") {
    width = std::max<int64_t>(1, std::min<int64_t>(truncate_i32(0.7 * W), R(960)));
    height = std::max<int64_t>(1, std::min<int64_t>(H / 3, R(170)));
    x = X + (W - width) / 2;
    y = Y + H - height - R(24);
  } else if (mode == "left") {
    width = std::max<int64_t>(1, std::min<int64_t>(W / 2, R(380)));
    height = H;
    x = X;
    y = Y;
  } else {
    width = std::max<int64_t>(1, std::min<int64_t>(W, R(456)));
    height = std::max<int64_t>(1, std::min<int64_t>(H, R(166)));
    x = X + (W - width) / 2;
    y = Y + H - height - R(220);
  }
  return {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(width),
          static_cast<int32_t>(height)};
}

std::expected<void, std::string> set_caption_layout(platform::App& app, std::string_view given) {
  const std::string_view mode = caption_layout_mode(given);
  log::info(kLibTarget, "set_caption_layout: {}", mode);
  const bool exists = window_exists(app, kLabel);
  if (mode == "island") {
    caption_window_mode(app, mode);
    if (exists) (void)app.destroy_window(kLabel);
    return {};
  }
  if (!window_exists(app, "main")) return std::unexpected(std::string("no_bar"));
  std::optional<platform::Monitor> monitor;
  if (auto m = app.current_monitor("main"); m && *m) monitor = *m;
  if (!monitor)
    if (auto m = app.primary_monitor(); m && *m) monitor = *m;
  if (!monitor) return std::unexpected(std::string("no_monitor"));
  CaptionRect rect = caption_default_rect(mode, *monitor);
  if (mode == "free") {
    const Settings settings = settings_load(app);
    if (settings.captionFree) {
      auto all = app.monitors();
      if (all && centre_on_a_work_area(*settings.captionFree, *all)) {
        const ScreenRect& saved = *settings.captionFree;
        rect = {saved.x, saved.y, static_cast<int32_t>(saved.width),
                static_cast<int32_t>(saved.height)};
      }
    }
  }
  if (!exists) {
    if (auto created = app.create_window(caption_window_config(app)); !created)
      return std::unexpected("captions window: " + created.error());
    reset_captions_hit_rects(app);
  }
  const bool free = mode == "free";
  (void)app.set_window_resizable(kLabel, free);
  (void)app.set_window_min_size(
      kLabel, free ? std::optional(platform::LogicalSize{336, 112}) : std::nullopt);
  // The framework sizes in logical pixels; the layout is physical.
  auto scale = app.window_scale_factor(kLabel);
  const double s = scale && *scale > 0 ? *scale : monitor->scale_factor;
  (void)app.set_window_size(kLabel, {rect.width / s, rect.height / s});
  (void)app.set_window_position(kLabel, {rect.x, rect.y});
  (void)app.show_window(kLabel);
  caption_window_mode(app, mode);
  std::string payload;
  json_write_string(payload, mode);
  (void)app.emit_to(kLabel, "vq://caption-mode", payload);
  return {};
}

void captions_free_thread(platform::App& app, uint64_t generation) {
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  if (app.state<BarMove>().captions_move_generation.load() != generation) return;
  if (!window_exists(app, kLabel)) return;
  auto position = app.window_outer_position(kLabel);
  auto size = app.window_outer_size(kLabel);
  if (!position || !size) return;
  SettingsWriteLock lock(app);
  Settings settings = settings_load(app);
  const ScreenRect now{position->x, position->y, size->width, size->height};
  if (settings.captionMode != "free" || settings.captionFree == now) return;
  settings.captionFree = now;
  if (auto saved = settings_save(app, settings); !saved)
    log::warn(kLibTarget, "captions free bounds: {}", saved.error());
}

}  // namespace tolvera
