#pragma once
// The one-time set-up on the main thread when the event loop is ready: background threads,
// the engine's tray notifier, camera preferences, the tray, the call shortcut, deep links,
// the theme check, the island and the automatic start, in that order.
//
// Thread contract: app_setup runs on the main thread and holds at most one lock at a time.

#include <atomic>
#include <expected>
#include <functional>
#include <string>

#include "platform/app_framework.hpp"
#include "settings/record.hpp"

namespace tolvera {

// What the island, captions and theme code run at their place in the set-up. Registered as
// managed state by the code that provides them; an empty member is skipped (its thread is
// not started).
struct SetupNeighbours {
  // Builds the tray in place of the built-in one; an error ends the start-up.
  std::function<std::expected<void, std::string>(platform::App&)> build_tray;
  std::function<void(platform::App&)> bar_hit_thread;  // body of "bar-hit"
  std::function<void(platform::App&)> dock_thread;     // body of "vq-dock"
  std::function<void(platform::App&)> theme_watch;     // started on the runtime, not awaited
  std::function<void(platform::App&, const Settings&)> place_bar_window;
  std::function<void(platform::App&)> show_settings_window;
};

// Set once "bar-hit" was started: it runs at most once per process.
extern std::atomic<bool> bar_hit_started;

inline constexpr std::string_view kCallShortcut = "Ctrl+Alt+L";

std::expected<void, std::string> app_setup(platform::App& app);

}  // namespace tolvera
