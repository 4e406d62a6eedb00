#pragma once
// The global call shortcut (Ctrl+Alt+L).

#include <string_view>

#include "platform/app_framework.hpp"

namespace tolvera {

// Handler of every global-shortcut press. The phone panel it opens comes with the windows;
// until then presses are ignored.
void call_shortcut_handler(platform::App& app, std::string_view shortcut, bool pressed);

}  // namespace tolvera
