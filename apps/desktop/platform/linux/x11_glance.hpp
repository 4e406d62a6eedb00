#pragma once
// The windows' frames and the pointer read from the X server in one round trip: every request
// of a batch goes out before the first reply is awaited, where GDK's own calls wait for each
// answer in turn, several per window. Main thread only.

#include <gdk/gdk.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/app_windows.hpp"

namespace tolvera::platform::linux_backend {

struct X11Frame {
  PhysicalPosition outer_position;
  PhysicalSize outer_size;
  PhysicalPosition inner_position;  // the client area's top-left corner
};

struct X11Glance {
  // One per window asked for; none where the batch cannot answer as GDK would (a frame that
  // only a walk up the window tree finds, an override-redirect window, a window gone).
  std::vector<std::optional<X11Frame>> frames;
  std::optional<PhysicalPosition> cursor;  // none when not asked for or unreadable
};

// `windows`: realized top-levels with their scale factors. None when the display is not X11.
std::optional<X11Glance> x11_glance(const std::vector<std::pair<GdkWindow*, int>>& windows,
                                    bool cursor);

}  // namespace tolvera::platform::linux_backend
