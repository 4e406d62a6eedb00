#include "shell/call_shortcut.hpp"

#include "shell/tray_menu.hpp"

namespace tolvera {

std::atomic<bool> call_shortcut_registered{false};

void call_shortcut_handler(platform::App& app, std::string_view shortcut, bool pressed) {
  if (pressed && shortcut == "Ctrl+Alt+L") open_phone_panel(app);
}

}  // namespace tolvera
