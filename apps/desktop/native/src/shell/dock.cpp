#include "shell/dock.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/json/write.hpp"
#include "platform/thread.hpp"
#include "settings/store.hpp"
#include "shell/run_events.hpp"
#include "shell/windows.hpp"

namespace tolvera {
namespace {

// Only the meeting window, which shows the remote meeting, takes the island. The program's own
// pages (agenda, rooms, settings) never do: held on one, the island covered its title bar and
// heading, and where the window left it became the island's place.
constexpr std::string_view kDockLabels[] = {"meeting"};

bool contains(const std::vector<std::string>& list, std::string_view label) {
  return std::find(list.begin(), list.end(), label) != list.end();
}

// The dockable record of lowest priority among those `keep` accepts; the earlier on a tie.
template <class Keep>
std::optional<DockWindow> best(const std::vector<DockWindow>& windows, Keep keep) {
  const DockWindow* found = nullptr;
  for (const DockWindow& w : windows) {
    if (!is_dockable_window(w) || !keep(w)) continue;
    if (!found || *dock_priority(w.label) < *dock_priority(found->label)) found = &w;
  }
  if (!found) return std::nullopt;
  return *found;
}

void dock_onto(platform::App& app, DockSlot& slot, const DockWindow& t,
               const platform::WindowGlance& bar) {
  const bool was = slot.bar_docked.exchange(true);
  const int64_t m = bar.scale_factor ? round_half_away(*bar.scale_factor * 32) : 32;
  std::optional<int64_t> top_of_work;
  const platform::PhysicalPosition probe{
      static_cast<int32_t>(t.x + static_cast<int64_t>(t.width * 0.5)), t.y + 40};
  if (auto monitor = app.monitor_at(probe); monitor && *monitor)
    top_of_work = (*monitor)->work_position.y;
  const auto& size = bar.outer_size;
  const auto& current = bar.outer_position;
  if (!size || !current) return;
  const int64_t bw = size->width, bh = size->height;
  const int64_t body = bh - 2 * m;
  // Inside the meeting window's top edge (its title bar, below the work area's top).
  const int64_t top = top_of_work ? std::max<int64_t>(t.y, *top_of_work) : t.y;
  const int64_t bar_height = std::max<int64_t>(t.content_top - top, 0);
  const int64_t offset = body > 0 && bar_height >= body ? (bar_height - body) / 2 : 2;
  const int64_t y = top - m + offset;
  const int64_t x = t.x + (int64_t{t.width} - bw) / 2;
  if (was && std::abs(current->x - x) <= 1 && std::abs(current->y - y) <= 1) return;
  (void)app.set_window_position("main", {static_cast<int32_t>(x), static_cast<int32_t>(y)});
}

// The island goes back to its own place: where the meeting window had it is not the user's.
void let_go(platform::App& app, DockSlot& slot) {
  if (!slot.bar_docked.exchange(false)) return;
  place_bar_window(app, settings_load(app));
}

}  // namespace

std::optional<int> dock_priority(std::string_view label) {
  for (size_t i = 0; i < std::size(kDockLabels); ++i)
    if (kDockLabels[i] == label) return static_cast<int>(i);
  return std::nullopt;
}

bool is_dockable_window(const DockWindow& w) {
  return w.visible && !w.minimized && w.width > 0 && w.height > 0 &&
         dock_priority(w.label).has_value();
}

std::optional<DockWindow> dock_window_info(platform::App& app, std::string_view label) {
  auto glance = app.window_glance({label}, false);
  if (!glance) return std::nullopt;
  const platform::WindowGlance* window = glance->find(label);
  if (!window) return std::nullopt;
  return dock_window_info(*window);
}

std::optional<DockWindow> dock_window_info(const platform::WindowGlance& window) {
  DockWindow w;
  w.label = window.label;
  if (!window.visible) return w;
  if (!window.outer_position || !window.outer_size) return std::nullopt;
  w.x = window.outer_position->x;
  w.y = window.outer_position->y;
  w.width = window.outer_size->width;
  w.height = window.outer_size->height;
  w.content_top = window.inner_position ? window.inner_position->y : w.y;
  if (window.flags) {
    w.minimized = window.flags->minimized;
    w.maximized = window.flags->maximized;
    w.fullscreen = window.flags->fullscreen;
  }
  w.visible = true;
  return w;
}

std::optional<DockWindow> dock_pick_target(const std::vector<DockWindow>& windows,
                                           const std::vector<std::string>& released) {
  return best(windows, [&](const DockWindow& w) { return !contains(released, w.label); });
}

std::string write_dock_state(const DockState& state) {
  std::string out = "{\"target\":";
  if (state.target)
    json_write_string(out, *state.target);
  else
    out += "null";
  out += ",\"candidate\":";
  if (state.candidate)
    json_write_string(out, *state.candidate);
  else
    out += "null";
  out += state.released ? ",\"released\":true}" : ",\"released\":false}";
  return out;
}

void emit_dock_state(platform::App& app, const DockState& state) {
  (void)app.emit("vq://dock", write_dock_state(state));
}

DockState dock_state_now(platform::App& app) {
  DockSlot& slot = app.state<DockSlot>();
  MutexLock lock(slot.mutex);
  DockState out;
  if (slot.target) out.target = slot.target->label;
  if (slot.candidate) out.candidate = slot.candidate->label;
  out.released = slot.released_flag;
  return out;
}

const std::vector<std::string_view>& dock_glance_labels() {
  // Never freed: the docking thread reads it until the process ends.
  static const auto* labels = [] {
    auto* out = new std::vector<std::string_view>(std::begin(kDockLabels), std::end(kDockLabels));
    out->push_back("main");
    return out;
  }();
  return *labels;
}

void dock_tick(platform::App& app) {
  // One read of every window the step weighs: on X11 one round trip for the whole step.
  auto glance = app.window_glance(dock_glance_labels(), false);
  if (!glance) return;
  const platform::WindowGlance* bar = glance->find("main");
  if (!bar) return;
  std::vector<DockWindow> windows;
  for (std::string_view label : kDockLabels)
    if (const platform::WindowGlance* found = glance->find(label))
      if (auto w = dock_window_info(*found)) windows.push_back(std::move(*w));
  DockSlot& slot = app.state<DockSlot>();
  std::optional<DockWindow> target;
  DockState now;
  bool unchanged = false;
  {
    MutexLock lock(slot.mutex);
    std::erase_if(slot.released, [&](const std::string& label) {
      return std::none_of(windows.begin(), windows.end(), [&](const DockWindow& w) {
        return w.label == label && is_dockable_window(w);
      });
    });
    auto candidate = best(windows, [](const DockWindow&) { return true; });
    target = dock_pick_target(windows, slot.released);
    if (target) now.target = target->label;
    if (candidate) now.candidate = candidate->label;
    now.released = candidate && contains(slot.released, candidate->label) && !target;
    auto as_target = [](const std::optional<std::string>& l) {
      return l ? std::optional<DockTarget>(DockTarget{*l}) : std::nullopt;
    };
    unchanged = slot.target == as_target(now.target) &&
                slot.candidate == as_target(now.candidate) && slot.released_flag == now.released;
    slot.target = as_target(now.target);
    slot.candidate = as_target(now.candidate);
    slot.released_flag = now.released;
  }
  if (target && bar->visible)
    dock_onto(app, slot, *target, *bar);
  else
    let_go(app, slot);
  if (!unchanged) emit_dock_state(app, now);
}

DockState undock_bar(platform::App& app) {
  DockSlot& slot = app.state<DockSlot>();
  slot.bar_docked.exchange(false);
  DockState out;
  {
    MutexLock lock(slot.mutex);
    if (slot.target && !contains(slot.released, slot.target->label))
      slot.released.push_back(slot.target->label);
    slot.target.reset();
    slot.released_flag = slot.candidate.has_value();
    if (slot.candidate) out.candidate = slot.candidate->label;
    out.released = slot.released_flag;
  }
  emit_dock_state(app, out);
  return out;
}

void redock_bar(platform::App& app) {
  DockSlot& slot = app.state<DockSlot>();
  {
    MutexLock lock(slot.mutex);
    slot.released.clear();
  }
  dock_tick(app);
}

void start_dock_thread(platform::App& app) {
  if (app.state<BarMove>().dock_thread_started.exchange(true)) return;
  auto loops = app.try_state<ShellLoops>();
  auto thread = spawn_named_thread("vq-dock", [&app, loops] {
    DockLoop loop;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (quitting_flag.load() || (loops && loops->stopping())) return;
      (void)loop.tick(app, std::chrono::steady_clock::now());
    }
  });
  if (thread && loops) loops->add(std::move(*thread));
}

}  // namespace tolvera
