#include "shell/window_events.hpp"

namespace tolvera {

void on_window_event(platform::App&, std::string_view, platform::WindowEvent&) {
  // No window exists yet; the close policy and move tracking come with the windows.
}

}  // namespace tolvera
