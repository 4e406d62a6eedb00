#include "shell/call_shortcut.hpp"

namespace tolvera {

void call_shortcut_handler(platform::App&, std::string_view, bool) {}

}  // namespace tolvera
