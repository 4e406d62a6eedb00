#include "shell/window_events.hpp"

#include <chrono>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "settings/store.hpp"
#include "shell/dock.hpp"
#include "shell/events.hpp"
#include "shell/run_events.hpp"
#include "shell/windows.hpp"

namespace tolvera {

std::atomic<uint64_t> captions_move_generation{0};

namespace {

using namespace std::chrono_literals;

constexpr auto kOwnMoveAge = 300ms;
constexpr auto kOwnMoveAtTargetAge = 2s;
constexpr auto kBurst = 400ms;

bool window_exists(platform::App& app, std::string_view label) {
  for (const auto& have : app.window_labels())
    if (have == label) return true;
  return false;
}

IslandSaveHooks hooks(platform::App& app) {
  auto registered = app.try_state<IslandSaveHooks>();
  return registered ? *registered : IslandSaveHooks{};
}

void save_point(platform::App& app, const BarMoveRecord& move) {
  auto save = hooks(app).save_bar_point;
  int32_t centre = move.x + static_cast<int32_t>(move.width / 2);
  if (save) save(app, move.x, move.y, centre, move.y);
}

void save_bounds(platform::App& app, std::string_view label) {
  WindowState window;
  window.label = std::string(label);
  if (auto at = app.window_outer_position(label)) window.outerPosition = ScreenPoint{at->x, at->y};
  if (auto size = app.window_outer_size(label))
    window.outerSize = std::pair{size->width, size->height};
  save_window_bounds(app.services().store(), window);
}

void on_close(platform::App& app, std::string_view label, platform::WindowEvent& event) {
  if (label == "meeting" && !quitting_flag.load()) {
    event.prevent_close();
    if (window_exists(app, "main")) (void)app.show_window("main");
    (void)emit_event_to(app, "main", "vq://meeting-close");
    return;
  }
  if (quitting_flag.load()) return;
  event.prevent_close();
  if (label == "agenda" || label == "sala") save_bounds(app, label);
  (void)app.hide_window(label);
}

bool own_move(platform::App& app, platform::Clock::TimePoint now, platform::PhysicalPosition at) {
  return app.state<BarMove>().programmatic.with(
      [&](const std::optional<ProgrammaticBarMove>& noted) {
        if (!noted) return false;
        auto age = now - noted->at;
        return age < kOwnMoveAge || (noted->position && *noted->position == std::pair{at.x, at.y} &&
                                     age < kOwnMoveAtTargetAge);
      });
}

bool bar_docked(platform::App& app) {
  auto dock = app.try_state<DockSlot>();
  return dock && dock->bar_docked.load();
}

void on_bar_moved(platform::App& app, const platform::WindowEvent& event) {
  if (bar_docked(app)) return;
  platform::Clock::TimePoint now = app.services().clock().now();
  if (own_move(app, now, {event.x, event.y})) return;
  auto size = app.window_outer_size("main");
  BarMoveRecord move{.x = event.x, .y = event.y, .width = size ? size->width : 0};
  bool save = false;
  {
    BarMove& state = app.state<BarMove>();
    MutexLock lock(state.mutex);
    if (!state.last || now - state.last->burst_start >= kBurst) {
      move.burst_start = now;
      save = true;
    } else {
      move.burst_start = state.last->burst_start;
    }
    state.last = move;
  }
  if (save) save_point(app, move);
}

void on_bar_focus_lost(platform::App& app) {
  if (bar_docked(app)) return;
  std::optional<BarMoveRecord> last;
  {
    BarMove& state = app.state<BarMove>();
    MutexLock lock(state.mutex);
    last = state.last;
  }
  auto at = app.window_outer_position("main");
  if (at && last && at->x == last->x && at->y == last->y) save_point(app, *last);
}

}  // namespace

namespace {

void on_captions_changed(platform::App& app) {
  uint64_t generation = captions_move_generation.fetch_add(1) + 1;
  auto save = hooks(app).save_captions_rect;
  if (!save) return;
  auto timer = app.try_state<CaptionsSaveTimer>();
  if (!timer) return;
  platform::Timers& timers = app.services().runtime().timers();
  platform::App* handle = &app;  // lives to the end of the process
  MutexLock lock(timer->mutex);
  if (timer->armed) timers.cancel(*timer->armed);
  timer->armed = timers.after(kCaptionsSaveDelay, [handle, save, generation] {
    if (captions_move_generation.load() == generation) save(*handle, generation);
  });
}

}  // namespace

void register_window_event_state(platform::AppBuilder& builder) {
  builder.manage(std::make_shared<CaptionsSaveTimer>());
}

void on_window_event(platform::App& app, std::string_view label, platform::WindowEvent& event) {
  using Kind = platform::WindowEventKind;
  switch (event.kind) {
    case Kind::CloseRequested:
      on_close(app, label, event);
      break;
    case Kind::Moved:
      if (label == "main") on_bar_moved(app, event);
      if (label == "captions") on_captions_changed(app);
      break;
    case Kind::Resized:
      if (label == "captions") on_captions_changed(app);
      break;
    case Kind::Focused:
      if (label == "main" && !event.focused) on_bar_focus_lost(app);
      break;
    default:
      break;
  }
}

}  // namespace tolvera
