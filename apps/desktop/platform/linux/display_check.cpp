// What the windows need settled before they open: whether the X server answers, so a start
// without a display can say so, and how the web engine paints.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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

bool choose_page_painting() {
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return false;
  // A GPU driver needs a render node; without one GL is software.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD") &&
        ::access(entry.path().c_str(), R_OK | W_OK) == 0)
      return false;
  return ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0) == 0;
}

}  // namespace tolvera::platform
