#pragma once
// The global call shortcut (Ctrl+Alt+L).

#include <atomic>
#include <string_view>

#include "platform/app_framework.hpp"

namespace tolvera {

// Whether the start registered Ctrl+Alt+L for this application; written only by the start.
extern std::atomic<bool> call_shortcut_registered;

// Handler of every global-shortcut press, on the main thread: Ctrl+Alt+L pressed opens the
// call panel.
void call_shortcut_handler(platform::App& app, std::string_view shortcut, bool pressed);

}  // namespace tolvera
