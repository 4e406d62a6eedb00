#include "x11_io.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <mutex>
#include <set>

#include "platform/console.hpp"
#include "platform/sync.hpp"

namespace tolvera::platform::linux_backend {
namespace {

Mutex g_mutex;
std::set<Display*> g_displays TOLVERA_GUARDED_BY(g_mutex);
XIOErrorHandler g_previous TOLVERA_GUARDED_BY(g_mutex) = nullptr;

// Returning hands a registered display to its exit handler, which does not end the process.
int on_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    MutexLock lock(g_mutex);
    if (g_displays.contains(display)) return 0;
    previous = g_previous;
  }
  return previous != nullptr ? previous(display) : 0;
}

}  // namespace

void survive_display_loss(Display* display, DisplayLost lost, void* data) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // A write to a server that is going away raises SIGPIPE, whose default would end the
    // process as well.
    ignore_broken_pipe();
    XIOErrorHandler previous = XSetIOErrorHandler(&on_io_error);
    MutexLock lock(g_mutex);
    g_previous = previous;
  });
  {
    MutexLock lock(g_mutex);
    g_displays.insert(display);
  }
  XSetIOErrorExitHandler(display, lost, data);
}

void forget_closed_display(Display* display) {
  MutexLock lock(g_mutex);
  g_displays.erase(display);
}

void forget_display(Display* display) {
  forget_closed_display(display);
  XSetIOErrorExitHandler(display, nullptr, nullptr);
}

Display* window_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

}  // namespace tolvera::platform::linux_backend
