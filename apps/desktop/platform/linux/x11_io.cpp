#include "x11_io.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>

#include <cstring>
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

// GDK asks where the pointer is on its timers and events, and on a failed answer still reads
// (and frees) the button mask the call was to fill. A connection that breaks during that round
// trip is reported to our handler, which lets the call return to GDK so the loop can quit in
// order: the call's answers are made empty first, so GDK reads nothing left unset.
extern "C" Bool XIQueryPointer(Display* display, int device, Window window, Window* root,
                               Window* child, double* root_x, double* root_y, double* win_x,
                               double* win_y, XIButtonState* buttons, XIModifierState* mods,
                               XIGroupState* group) {
  using Query = Bool (*)(Display*, int, Window, Window*, Window*, double*, double*, double*,
                         double*, XIButtonState*, XIModifierState*, XIGroupState*);
  static const auto real = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "XIQueryPointer"));
  const Bool answered = real != nullptr && real(display, device, window, root, child, root_x,
                                                root_y, win_x, win_y, buttons, mods, group);
  if (answered) return answered;
  for (Window* w : {root, child}) *w = None;
  for (double* d : {root_x, root_y, win_x, win_y}) *d = 0;
  std::memset(buttons, 0, sizeof *buttons);
  std::memset(mods, 0, sizeof *mods);
  std::memset(group, 0, sizeof *group);
  return answered;
}
