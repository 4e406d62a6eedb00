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
  // Has the desktop start the program at sign-in, or no longer; unset: nothing to do.
  std::function<std::expected<void, std::string>(bool enabled)> start_at_login;
};

// Set once "bar-hit" was started: it runs at most once per process.
extern std::atomic<bool> bar_hit_started;

// Set by run_app when the desktop started the program at the user's sign-in (the login
// entry's switch): only that start turns the translation on by itself, when `autostart` is
// set. Other launches never start translating unasked.
extern std::atomic<bool> started_at_login_flag;

// Has the desktop start the program at sign-in ("Start with the computer", the `autostart`
// field) or no longer, through SetupNeighbours; a failure is logged. Any thread.
void apply_start_at_login(platform::App& app, bool enabled);

inline constexpr std::string_view kCallShortcut = "Ctrl+Alt+L";

std::expected<void, std::string> app_setup(platform::App& app);

}  // namespace tolvera
