// What the windows need settled before they open: whether the X server answers, so a start
// without a display can say so, how the web engine draws without a GPU and how far it compiles
// the pages' scripts.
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

bool gpu_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD") &&
        ::access(entry.path().c_str(), R_OK | W_OK) == 0)
      return true;
  return false;
}

bool choose_software_drawing() {
  if (gpu_render_node()) return false;
  ::setenv("LP_NUM_THREADS", "0", 0);
  // The engine paints its layers with Skia on the CPU rather than through software GL, which
  // compiled shaders over and over while captions changed the island (with captions three
  // times a second: the web process at 7 % of a core against 13 %, and 120 MB less), and in
  // the page's own thread: painting threads each kept their own allocator arenas and context,
  // 50-80 MB of the web process with captions flowing.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  ::setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", 0);
  ::setenv("WEBKIT_SKIA_CPU_PAINTING_THREADS", "0", 0);
  return true;
}

void limit_script_optimizers() {
  ::setenv("JSC_useDFGJIT", "0", 0);
  ::setenv("JSC_useFTLJIT", "0", 0);
}

}  // namespace tolvera::platform
