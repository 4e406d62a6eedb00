// Asking the X server before the windows need it, so a start without a display can say so.
#include <X11/Xlib.h>

#include <cstdlib>

#include "platform/linux/backends.hpp"

namespace tolvera::platform {

bool x11_display_reachable() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace tolvera::platform
