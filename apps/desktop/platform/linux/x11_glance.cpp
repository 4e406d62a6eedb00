#include "x11_glance.hpp"

#include <X11/Xlib-xcb.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tolvera::platform::linux_backend {
namespace {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// A window gone on the server answers with an error instead of a reply: no reply then.
template <class T>
Reply<T> take(T* reply, xcb_generic_error_t* error) {
  std::free(error);
  return Reply<T>(reply);
}

struct Asked {
  int scale = 1;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_query_tree_cookie_t tree;
  std::optional<xcb_get_property_cookie_t> extents;
};

// Physical pixels through GDK's logical ones, truncated as GDK divides.
int32_t through_scale(int64_t v, int scale) {
  return static_cast<int32_t>(v / scale * scale);
}

std::optional<X11Frame> answer(xcb_connection_t* conn, xcb_window_t root, const Asked& a) {
  // Every reply is taken, or the connection keeps it for ever.
  xcb_generic_error_t* e = nullptr;
  auto attributes = take(xcb_get_window_attributes_reply(conn, a.attributes, &e), e);
  e = nullptr;
  auto geometry = take(xcb_get_geometry_reply(conn, a.geometry, &e), e);
  e = nullptr;
  auto origin = take(xcb_translate_coordinates_reply(conn, a.origin, &e), e);
  e = nullptr;
  auto tree = take(xcb_query_tree_reply(conn, a.tree, &e), e);
  Reply<xcb_get_property_reply_t> extents;
  if (a.extents) {
    e = nullptr;
    extents = take(xcb_get_property_reply(conn, *a.extents, &e), e);
  }
  // GDK answers an override-redirect window from its own records.
  if (!attributes || !geometry || !origin || !tree || attributes->override_redirect)
    return std::nullopt;

  int64_t x = 0, y = 0, w = 0, h = 0;
  const bool has_extents = extents && extents->type == XCB_ATOM_CARDINAL && extents->format == 32 &&
                           extents->value_len == 4 && extents->bytes_after == 0;
  if (has_extents) {
    // Left, right, top, bottom around the client window.
    const auto* ext = static_cast<const uint32_t*>(xcb_get_property_value(extents.get()));
    x = int64_t{origin->dst_x} - ext[0];
    y = int64_t{origin->dst_y} - ext[2];
    w = int64_t{geometry->width} + ext[0] + ext[1];
    h = int64_t{geometry->height} + ext[2] + ext[3];
  } else if (tree->parent == root) {
    x = geometry->x;
    y = geometry->y;
    w = geometry->width;
    h = geometry->height;
  } else {
    return std::nullopt;
  }
  // GDK's rounding to its logical pixels: positions down, sizes up to cover the real ones.
  const int s = a.scale;
  const int64_t lx = x / s, ly = y / s;
  const int64_t lw = (w + x % s + s - 1) / s, lh = (h + y % s + s - 1) / s;
  X11Frame out;
  out.outer_position = {static_cast<int32_t>(lx * s), static_cast<int32_t>(ly * s)};
  out.outer_size = {static_cast<uint32_t>(lw * s), static_cast<uint32_t>(lh * s)};
  out.inner_position = {through_scale(origin->dst_x, s), through_scale(origin->dst_y, s)};
  return out;
}

}  // namespace

std::optional<X11Glance> x11_glance(const std::vector<std::pair<GdkWindow*, int>>& windows,
                                    bool cursor) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  xcb_connection_t* conn = XGetXCBConnection(gdk_x11_display_get_xdisplay(display));
  GdkScreen* screen = gdk_display_get_default_screen(display);
  GdkWindow* root_window = gdk_screen_get_root_window(screen);
  const xcb_window_t root = static_cast<xcb_window_t>(gdk_x11_window_get_xid(root_window));
  // GDK trusts the frame property only where the window manager says it keeps it.
  const bool wm_extents = gdk_x11_screen_supports_net_wm_hint(
      screen, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"));
  xcb_atom_t extents_atom = XCB_ATOM_NONE;
  if (wm_extents)
    extents_atom = static_cast<xcb_atom_t>(
        gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"));

  std::vector<Asked> asked;
  asked.reserve(windows.size());
  for (const auto& [window, scale] : windows) {
    const auto xid = static_cast<xcb_window_t>(gdk_x11_window_get_xid(window));
    Asked& a = asked.emplace_back();
    a.scale = std::max(scale, 1);
    a.attributes = xcb_get_window_attributes(conn, xid);
    a.geometry = xcb_get_geometry(conn, xid);
    a.origin = xcb_translate_coordinates(conn, xid, root, 0, 0);
    a.tree = xcb_query_tree(conn, xid);
    if (wm_extents)
      a.extents = xcb_get_property(conn, 0, xid, extents_atom, XCB_ATOM_CARDINAL, 0, 4);
  }
  std::optional<xcb_query_pointer_cookie_t> pointer;
  if (cursor) pointer = xcb_query_pointer(conn, root);

  X11Glance out;
  out.frames.reserve(asked.size());
  for (const Asked& a : asked) out.frames.push_back(answer(conn, root, a));
  if (pointer) {
    xcb_generic_error_t* e = nullptr;
    auto reply = take(xcb_query_pointer_reply(conn, *pointer, &e), e);
    if (reply && reply->same_screen) {
      const int scale = std::max(gdk_window_get_scale_factor(root_window), 1);
      out.cursor = PhysicalPosition{through_scale(reply->root_x, scale),
                                    through_scale(reply->root_y, scale)};
    }
  }
  return out;
}

X11Watch::X11Watch(std::chrono::milliseconds pointer_check)
    : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), pointer_check_(pointer_check) {}

X11Watch::~X11Watch() {
  if (conn_) xcb_disconnect(conn_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void X11Watch::wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void X11Watch::set_display(std::string name) {
  std::lock_guard lock(mutex_);
  display_ = std::move(name);
}

void X11Watch::configured() {
  {
    std::lock_guard lock(mutex_);
    ++changes_;
  }
  wake();
}

void X11Watch::mapped(std::string_view label, bool is_mapped) {
  {
    std::lock_guard lock(mutex_);
    ++changes_;
    if (is_mapped) {
      mapped_.emplace(label);
    } else if (auto it = mapped_.find(label); it != mapped_.end()) {
      mapped_.erase(it);
    }
  }
  wake();
}

void X11Watch::count_events_locked(xcb_generic_event_t* (*next)(xcb_connection_t*)) {
  while (conn_) {
    Reply<xcb_generic_event_t> event{next(conn_)};
    if (!event) break;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
    if (input_opcode_ != 0 && (event->response_type & 0x7f) == XCB_GE_GENERIC &&
        ge->extension == input_opcode_ && ge->event_type == XCB_INPUT_RAW_MOTION)
      ++motions_;
  }
}

void X11Watch::wait(std::chrono::milliseconds longest) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
  {
    std::lock_guard lock(mutex_);
    // What a reply already brought in sits in the library's queue, where poll cannot see it.
    count_events_locked(&xcb_poll_for_queued_event);
    if (changes_ != stamped_changes_ || motions_ != stamped_motions_) return;
    if (conn_ && !xcb_connection_has_error(conn_)) fds[1].fd = xcb_get_file_descriptor(conn_);
  }
  // Only this thread reads the connection, so nothing can move its events into the queue
  // meanwhile; the eventfd stays readable until drained, so no wake is lost either.
  (void)::poll(fds, 2, static_cast<int>(longest.count()));
  uint64_t drained = 0;
  if (wake_fd_ >= 0) (void)!::read(wake_fd_, &drained, sizeof drained);
}

bool X11Watch::connect_locked() {
  if (conn_ && !xcb_connection_has_error(conn_)) return true;
  if (display_.empty()) return false;
  if (conn_) xcb_disconnect(conn_);
  int screen_number = 0;
  conn_ = xcb_connect(display_.c_str(), &screen_number);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (xcb_connection_has_error(conn_) || !it.rem) {
    xcb_disconnect(conn_);
    conn_ = nullptr;
    return false;
  }
  root_ = it.data->root;
  input_opcode_ = 0;
  // Raw events reach the root whoever holds a grab from version 2.1 on.
  const xcb_query_extension_reply_t* input = xcb_get_extension_data(conn_, &xcb_input_id);
  if (input && input->present) {
    xcb_generic_error_t* e = nullptr;
    auto version = take(
        xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), &e), e);
    if (version && (version->major_version > 2 ||
                    (version->major_version == 2 && version->minor_version >= 1))) {
      struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
      } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
      e = xcb_request_check(conn_, xcb_input_xi_select_events_checked(conn_, root_, 1, &mask.head));
      if (!e) input_opcode_ = input->major_opcode;
      std::free(e);
    }
  }
  return true;
}

std::optional<std::vector<int64_t>> X11Watch::stamp(const std::vector<std::string_view>& labels,
                                                    bool cursor) {
  std::lock_guard lock(mutex_);
  std::vector<int64_t> out{changes_};
  // Only the pointer's reader reads the connection (so a stamp without it, from another loop,
  // takes no motion from under a `wait`), at every call, shown or not: unread events would
  // pile up in the server for us.
  if (!cursor) return out;
  count_events_locked(&xcb_poll_for_event);
  stamped_changes_ = changes_;
  stamped_motions_ = motions_;
  const bool any_mapped = std::any_of(labels.begin(), labels.end(), [&](std::string_view label) {
    return mapped_.find(label) != mapped_.end();
  });
  if (!any_mapped) return out;
  if (!connect_locked()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (input_opcode_ == 0 || !pointer_checked_ || now - *pointer_checked_ >= pointer_check_) {
    pointer_checked_ = now;
    xcb_generic_error_t* e = nullptr;
    auto at = take(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), &e), e);
    pointer_x_ = at ? at->root_x : INT64_MIN;
    pointer_y_ = at ? at->root_y : INT64_MIN;
  }
  out.insert(out.end(), {motions_, pointer_x_, pointer_y_});
  return out;
}

}  // namespace tolvera::platform::linux_backend
