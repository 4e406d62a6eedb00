#pragma once
// Docking of the island onto other windows.
//
// Thread contract: any thread; the lock is held only to read or change the slot, never
// across a window call or an event.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {

struct DockTarget {
  std::string label;
  bool operator==(const DockTarget&) const = default;
};

// Managed state of the docking loop.
struct DockSlot {
  Mutex mutex;
  std::vector<std::string> released TOLVERA_GUARDED_BY(mutex);
  std::optional<DockTarget> target TOLVERA_GUARDED_BY(mutex);
  std::optional<DockTarget> candidate TOLVERA_GUARDED_BY(mutex);
  bool released_flag TOLVERA_GUARDED_BY(mutex) = false;
  // Set while the loop holds the island on a target; user moves of "main" are ignored then.
  std::atomic<bool> bar_docked{false};
};

// What one docking step knows of a candidate window (physical pixels).
struct DockWindow {
  std::string label;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t content_top = 0;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
};

// The published docking state.
struct DockState {
  std::optional<std::string> target;
  std::optional<std::string> candidate;
  bool released = false;
  bool operator==(const DockState&) const = default;
};

// "meeting" 0; none for any other label: the program's own pages are not docked onto.
std::optional<int> dock_priority(std::string_view label);
bool is_dockable_window(const DockWindow& window);
std::optional<DockWindow> dock_window_info(platform::App& app, std::string_view label);
// The same from a glance at the window; none when its place could not be read.
std::optional<DockWindow> dock_window_info(const platform::WindowGlance& window);
// The best dockable window not released; the earlier one on equal priority.
std::optional<DockWindow> dock_pick_target(const std::vector<DockWindow>& windows,
                                           const std::vector<std::string>& released);
// {"target":…,"candidate":…,"released":…}
std::string write_dock_state(const DockState& state);
void emit_dock_state(platform::App& app, const DockState& state);
DockState dock_state_now(platform::App& app);

// One docking step: choose the target, hold the island on it or let it go.
void dock_tick(platform::App& app);
// The windows a step reads: every candidate and the island.
const std::vector<std::string_view>& dock_glance_labels();

// The user releases the island from its target; answers the new state, already emitted.
DockState undock_bar(platform::App& app);
// Forgets every release and docks at once.
void redock_bar(platform::App& app);

}  // namespace tolvera
