#pragma once
// The windows' frames and the pointer read from the X server in one round trip: every request
// of a batch goes out before the first reply is awaited, where GDK's own calls wait for each
// answer in turn, several per window (main thread only); and what tells a polling thread that
// anything it would read has moved.

#include <gdk/gdk.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// What can move a window's hit test, known off the main thread: the main thread counts every
// configure, map and unmap its windows get from the server (it hears of each anyway), and
// `stamp` adds the pointer, while one of the windows asked for is mapped: its motions counted
// from the raw motion events the server sends a connection of our own, so a pointer at rest
// costs a read that finds nothing, and its place asked for every `pointer_check` for what sends
// no raw event (a warp by another program, a server without the input extension). `wait`
// sleeps until any of that may have changed, so a poller at rest does not wake for nothing.
class X11Watch {
 public:
  explicit X11Watch(std::chrono::milliseconds pointer_check = std::chrono::milliseconds(250));
  ~X11Watch();
  X11Watch(const X11Watch&) = delete;
  X11Watch& operator=(const X11Watch&) = delete;

  // Main thread, once the toolkit has opened its X display: the same display's name.
  void set_display(std::string name);
  // Main thread: one of the windows was configured; the one labelled `label` was mapped, or
  // unmapped or gone.
  void configured();
  void mapped(std::string_view label, bool is_mapped);
  // The count of changes, then the pointer when `cursor` and one of `labels` is mapped. None
  // when the pointer is wanted and the display cannot be opened.
  std::optional<std::vector<int64_t>> stamp(const std::vector<std::string_view>& labels,
                                            bool cursor);
  // Until a window or the pointer may have moved since the last `stamp` with the pointer (whose
  // caller alone reads the connection's events), `wake` was called, or `longest` passed; at
  // once when a change is already counted. One waiting thread at a time.
  void wait(std::chrono::milliseconds longest);
  // Any thread: ends a `wait` (now or the next one).
  void wake();

 private:
  bool connect_locked();
  void count_events_locked(xcb_generic_event_t* (*next)(xcb_connection_t*));

  std::mutex mutex_;
  std::string display_;  // empty: not an X display
  int64_t changes_ = 0;
  int64_t motions_ = 0;
  int64_t stamped_changes_ = 0, stamped_motions_ = 0;  // as the last stamp read them
  int wake_fd_ = -1;                                   // an eventfd
  uint8_t input_opcode_ = 0;                           // 0: no raw motion events
  const std::chrono::milliseconds pointer_check_;
  std::optional<std::chrono::steady_clock::time_point> pointer_checked_;
  int64_t pointer_x_ = INT64_MIN, pointer_y_ = INT64_MIN;
  std::set<std::string, std::less<>> mapped_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace tolvera::platform::linux_backend
