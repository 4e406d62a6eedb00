#include "shell/windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "base/build_info.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "platform/thread.hpp"
#include "settings/store.hpp"
#include "shell/dock.hpp"
#include "shell/run_events.hpp"

namespace tolvera {
namespace {

using platform::Monitor;
using platform::PhysicalPosition;

int32_t clamp_pos(int64_t v, int64_t lo, int64_t hi) {
  if (hi < lo) return static_cast<int32_t>(lo);
  return static_cast<int32_t>(std::clamp(v, lo, hi));
}

void move_bar(platform::App& app, PhysicalPosition to) {
  note_programmatic_bar_move(app, to);
  (void)app.set_window_position("main", to);
}

}  // namespace

bool MainThreadPass::post(platform::App& app, std::function<void()> pass) {
  if (queued_->exchange(true)) return false;
  // Frees the slot when the job goes, run or dropped unrun by an ending event loop.
  struct Slot {
    std::shared_ptr<std::atomic<bool>> queued;
    explicit Slot(std::shared_ptr<std::atomic<bool>> q) : queued(std::move(q)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { queued->store(false); }
  };
  auto slot = std::make_shared<Slot>(queued_);
  auto posted = app.run_on_main_thread([pass = std::move(pass), slot = std::move(slot)]() mutable {
    pass();
    slot.reset();
  });
  return posted.has_value();
}

bool window_exists(platform::App& app, std::string_view label) {
  for (const std::string& l : app.window_labels())
    if (l == label) return true;
  return false;
}

int32_t round_half_away(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

void note_programmatic_bar_move(platform::App& app, std::optional<PhysicalPosition> to) {
  ProgrammaticBarMove move{app.services().clock().now(), std::nullopt};
  if (to) move.position = std::pair{to->x, to->y};
  *app.state<BarMove>().programmatic.lock() = move;
}

void place_bar_at_point(platform::App& app, int32_t px, int32_t py) {
  auto size = app.window_outer_size("main");
  if (!size) return;
  std::optional<Monitor> monitor;
  if (auto at = app.monitor_at({px, py}); at && *at) monitor = *at;
  if (!monitor)
    if (auto current = app.current_monitor("main"); current && *current) monitor = *current;
  if (!monitor)
    if (auto primary = app.primary_monitor(); primary && *primary) monitor = *primary;
  const int64_t w = size->width, h = size->height;
  const int64_t left = int64_t{px} - w / 2;
  PhysicalPosition to{static_cast<int32_t>(left), py};
  if (monitor) {
    const int64_t u = round_half_away(monitor->scale_factor * 32);
    const int64_t X = monitor->work_position.x, Y = monitor->work_position.y;
    const int64_t W = monitor->work_size.width, H = monitor->work_size.height;
    to.x = clamp_pos(left, X - u, X + W + u - w);
    to.y = clamp_pos(py, Y - u, Y + H + u - h);
  }
  auto current = app.window_outer_position("main");
  if (current && *current == to) return;
  if (current && current->y != to.y)
    log::info(kLibTarget, "island re-placed on resize: y {} -> {} (pin ({}, {}), window {}x{})",
              current->y, to.y, px, py, w, h);
  move_bar(app, to);
}

void place_bar_anchored(platform::App& app, std::string_view anchor, double logical_width) {
  if (!window_exists(app, "main")) return;
  auto primary = app.primary_monitor();
  if (!primary || !*primary) return;
  const Monitor& m = **primary;
  const double s = m.scale_factor;
  const int64_t bw = static_cast<int32_t>(logical_width * s);
  const int64_t margin = static_cast<int32_t>(8 * s);
  const int64_t MX = m.position.x, MY = m.position.y, MW = m.size.width;
  const int64_t x = anchor == "top-right" ? MX + MW - bw - margin : MX + (MW - bw) / 2;
  const PhysicalPosition to{static_cast<int32_t>(x), static_cast<int32_t>(MY + margin)};
  auto current = app.window_outer_position("main");
  if (current && *current == to) return;
  move_bar(app, to);
}

void place_bar_window(platform::App& app, const Settings& settings) {
  if (!window_exists(app, "main")) return;
  std::string anchor = settings.barAnchor;
  if (anchor == "free") {
    auto size = app.window_outer_size("main");
    const int32_t half = size ? static_cast<int32_t>(size->width / 2) : 0;
    std::optional<std::pair<int32_t, int32_t>> point;
    if (settings.barPoint)
      point = std::pair{settings.barPoint->x, settings.barPoint->y};
    else if (settings.barPosition)
      point = std::pair{settings.barPosition->x + half, settings.barPosition->y};
    if (point) return place_bar_at_point(app, point->first, point->second);
  }
  auto scale = app.window_scale_factor("main");
  const double s = scale && *scale > 0 ? *scale : 1.0;
  auto size = app.window_outer_size("main");
  const double width = size ? size->width / s : 190.0;
  place_bar_anchored(app, anchor, width);
}

void save_bar_point(platform::App& app, int32_t left, int32_t top, int32_t centre_x,
                    int32_t centre_y) {
  Settings saved;
  bool anchor_changed = false;
  {
    SettingsWriteLock lock(app);
    saved = settings_load(app);
    const ScreenPoint position{left, top}, point{centre_x, centre_y};
    if (saved.barPosition == position && saved.barPoint == point && saved.barAnchor == "free")
      return;
    anchor_changed = saved.barAnchor != "free";
    saved.barPosition = position;
    saved.barPoint = point;
    saved.barAnchor = "free";
    (void)settings_save(app, saved);
  }
  if (anchor_changed) (void)emit_settings(app, saved);
}

namespace {

bool ignores_cursor(std::optional<PhysicalPosition> cursor, std::optional<PhysicalPosition> inner,
                    std::optional<double> scale, Guarded<HitList>& rects) {
  if (!cursor || !inner || !scale || !(*scale > 0)) return false;
  const double lx = (double{static_cast<double>(cursor->x)} - inner->x) / *scale;
  const double ly = (double{static_cast<double>(cursor->y)} - inner->y) / *scale;
  auto list = rects.lock();
  if (!*list) return false;
  for (const HitRect& r : **list)
    if (r.x <= lx && lx < r.x + r.w && r.y <= ly && ly < r.y + r.h) return false;
  return true;
}

template <class T>
std::optional<T> value(std::expected<T, std::string> result) {
  return result ? std::optional<T>(std::move(*result)) : std::nullopt;
}

}  // namespace

bool hit_test_ignore_cursor(platform::App& app, std::string_view label, Guarded<HitList>& rects) {
  auto cursor = value(app.cursor_position());
  auto inner = value(app.window_inner_position(label));
  auto scale = value(app.window_scale_factor(label));
  return ignores_cursor(cursor, inner, scale, rects);
}

bool hit_test_ignore_cursor(const platform::DesktopGlance& glance,
                            const platform::WindowGlance& window, Guarded<HitList>& rects) {
  return ignores_cursor(glance.cursor, window.inner_position, window.scale_factor, rects);
}

// A window that ignores the cursor has an empty input shape; one that takes it, none.
static bool set_ignore_cursor(platform::App& app, std::string_view label, bool ignore) {
  std::optional<std::vector<platform::LogicalRect>> region;
  if (ignore) region.emplace();
  return app.set_input_region(label, std::move(region)).has_value();
}

void bar_hit_pass(platform::App& app, HitLoopState& state) {
  HitLists& hits = app.state<BarMove>().hits;
  const bool dirty = hits.dirty.exchange(false);
  // One read of both windows and the pointer: on X11 one round trip for the whole pass.
  const platform::DesktopGlance glance =
      app.window_glance({"captions", "main"}, true).value_or(platform::DesktopGlance{});
  if (const platform::WindowGlance* captions = glance.find("captions"); !captions) {
    state.captions.reset();
  } else {
    const std::optional<bool> base = dirty ? std::nullopt : state.captions;
    if (!captions->visible) {
      state.captions = base;
    } else {
      const bool goal = hit_test_ignore_cursor(glance, *captions, hits.captions);
      if (goal != base) state.captions = set_ignore_cursor(app, "captions", goal) ? goal : base;
    }
  }
  const platform::WindowGlance* bar = glance.find("main");
  if (bar && bar->visible) {
    const bool goal = hit_test_ignore_cursor(glance, *bar, hits.bar);
    if (goal != state.bar && set_ignore_cursor(app, "main", goal)) state.bar = goal;
  }
}

void set_hit_list(platform::App& app, Guarded<HitList> HitLists::*list, HitList value) {
  HitLists& hits = app.state<BarMove>().hits;
  HitList old;  // freed outside the lock
  {
    auto current = (hits.*list).lock();
    old = std::exchange(*current, std::move(value));
  }
  hits.generation.fetch_add(1);
  app.glance_wake();
}

void reset_captions_hit_rects(platform::App& app) {
  set_hit_list(app, &HitLists::captions, std::vector<HitRect>{});
  app.state<BarMove>().hits.dirty.store(true);
}

namespace {
constexpr auto kRestAfter = std::chrono::milliseconds(250);
}  // namespace

bool StampedPass::post(platform::App& app, const std::vector<std::string_view>& labels, bool cursor,
                       uint64_t generation, std::chrono::steady_clock::time_point now,
                       std::function<void()> pass) {
  std::optional<platform::GlanceStamp> stamp = app.glance_stamp(labels, cursor);
  const bool unchanged = stamp && stamp == stamp_ && generation == generation_ && last_pass_ &&
                         now - *last_pass_ < std::chrono::seconds(1);
  if (unchanged) return false;
  // Still queued: the next tick tries again, the stamp kept from the last pass posted.
  if (!pass_.post(app, std::move(pass))) return false;
  stamp_ = std::move(stamp);
  generation_ = generation;
  last_pass_ = now;
  return true;
}

bool StampedPass::at_rest(std::chrono::steady_clock::time_point now) const {
  return stamp_ && last_pass_ && now - *last_pass_ >= kRestAfter;
}

bool BarHitLoop::tick(platform::App& app, std::chrono::steady_clock::time_point now) {
  // Read before the pass is posted: whatever changes later shows in the next tick's reading.
  const uint64_t generation = app.state<BarMove>().hits.generation.load();
  return paced_.post(app, {"captions", "main"}, true, generation, now,
                     [&app, state = state_] { bar_hit_pass(app, *state); });
}

bool DockLoop::tick(platform::App& app, std::chrono::steady_clock::time_point now) {
  return paced_.post(app, dock_glance_labels(), false, 0, now, [&app] {
    if (!quitting_flag.load()) dock_tick(app);
  });
}

void start_bar_hit_thread(platform::App& app) {
  if (app.state<BarMove>().hit_thread_started.exchange(true)) return;
  auto loops = app.try_state<ShellLoops>();
  auto thread = spawn_named_thread("bar-hit", [&app, loops] {
    BarHitLoop loop;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      // The stamp's own pointer check runs at this pace too, for a warp no event reports.
      if (loop.at_rest(std::chrono::steady_clock::now())) (void)app.glance_wait(kRestAfter);
      if (loops && loops->stopping()) return;
      (void)loop.tick(app, std::chrono::steady_clock::now());
    }
  });
  if (thread && loops) loops->add(std::move(*thread));
}

}  // namespace tolvera
