// X11 windows and pictures over XCB: every request's error comes back with its reply, so a
// window that disappears mid-enumeration is an ordinary result, and nothing here touches
// Xlib's process-wide error handler that the toolkit owns.
#include <fmt/format.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <new>
#include <unordered_set>

#include "platform/linux/backends.hpp"
#include "platform/screen.hpp"
#include "platform/sync.hpp"

namespace tolvera::platform {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

ScreenError error(ScreenErrorKind kind, std::string text) {
  return {kind, std::move(text)};
}

int64_t overlap(const ScreenRect& a, const ScreenRect& b) {
  const int64_t w = std::min<int64_t>(a.right, b.right) - std::max<int64_t>(a.left, b.left);
  const int64_t h = std::min<int64_t>(a.bottom, b.bottom) - std::max<int64_t>(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between the rectangles' closest points.
int64_t gap(const ScreenRect& a, const ScreenRect& b) {
  const int64_t dx = std::max<int64_t>({0, int64_t{b.left} - a.right, int64_t{a.left} - b.right});
  const int64_t dy = std::max<int64_t>({0, int64_t{b.top} - a.bottom, int64_t{a.top} - b.bottom});
  return dx * dx + dy * dy;
}

class X11Screen final : public Screen {
 public:
  explicit X11Screen(std::optional<std::string> display) : display_(std::move(display)) {}
  ~X11Screen() override {
    if (conn_) xcb_disconnect(conn_);
  }

  std::expected<std::vector<TopLevelWindow>, ScreenError> top_level_windows() override {
    MutexLock lock(mutex_);
    if (auto ok = connect_locked(); !ok) return std::unexpected(ok.error());
    std::vector<xcb_window_t> ids = client_list_locked();

    struct Pending {
      xcb_get_property_cookie_t pid, state, wm_state, name, legacy_name;
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t origin;
    };
    // All requests first, then all replies: one round trip for the whole list.
    std::vector<Pending> pending;
    pending.reserve(ids.size());
    for (xcb_window_t w : ids) {
      pending.push_back({
          xcb_get_property(conn_, 0, w, atoms_[kPid], XCB_ATOM_CARDINAL, 0, 1),
          xcb_get_property(conn_, 0, w, atoms_[kState], XCB_ATOM_ATOM, 0, 64),
          xcb_get_property(conn_, 0, w, atoms_[kWmState], atoms_[kWmState], 0, 1),
          xcb_get_property(conn_, 0, w, atoms_[kName], atoms_[kUtf8], 0, 0),
          xcb_get_property(conn_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
          xcb_get_window_attributes(conn_, w),
          xcb_get_geometry(conn_, w),
          xcb_translate_coordinates(conn_, w, root_, 0, 0),
      });
    }
    std::vector<TopLevelWindow> out;
    out.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      Pending& p = pending[i];
      TopLevelWindow info;
      info.id = WindowId{ids[i]};
      if (Reply<xcb_get_property_reply_t> r{xcb_get_property_reply(conn_, p.pid, nullptr)};
          r && r->type == XCB_ATOM_CARDINAL && r->format == 32 &&
          xcb_get_property_value_length(r.get()) >= 4) {
        info.pid = *static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
      }
      if (Reply<xcb_get_property_reply_t> r{xcb_get_property_reply(conn_, p.state, nullptr)};
          r && r->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
        const int n = xcb_get_property_value_length(r.get()) / 4;
        info.iconic = std::find(atoms, atoms + n, atoms_[kHidden]) != atoms + n;
      }
      if (Reply<xcb_get_property_reply_t> r{xcb_get_property_reply(conn_, p.wm_state, nullptr)};
          r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4) {
        constexpr uint32_t kIconicState = 3;
        if (*static_cast<const uint32_t*>(xcb_get_property_value(r.get())) == kIconicState)
          info.iconic = true;
      }
      // With a length of 0 the reply only says how long the value is.
      Reply<xcb_get_property_reply_t> name{xcb_get_property_reply(conn_, p.name, nullptr)};
      Reply<xcb_get_property_reply_t> legacy{xcb_get_property_reply(conn_, p.legacy_name, nullptr)};
      if (name && name->type != XCB_NONE) {
        info.title_length = name->bytes_after;
      } else if (legacy && legacy->type != XCB_NONE) {
        info.title_length = legacy->bytes_after;
      }
      Reply<xcb_get_window_attributes_reply_t> attributes{
          xcb_get_window_attributes_reply(conn_, p.attributes, nullptr)};
      Reply<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(conn_, p.geometry, nullptr)};
      Reply<xcb_translate_coordinates_reply_t> origin{
          xcb_translate_coordinates_reply(conn_, p.origin, nullptr)};
      if (!attributes) continue;  // gone since it was listed
      info.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      if (geometry && origin) {
        info.rect = {origin->dst_x, origin->dst_y, origin->dst_x + geometry->width,
                     origin->dst_y + geometry->height};
      }
      out.push_back(info);
    }
    return out;
  }

  std::string process_image_path(uint32_t pid) override {
    if (pid == 0) return {};
    std::array<char, PATH_MAX> buffer{};
    const std::string link = fmt::format("/proc/{}/exe", pid);
    const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    return std::string(buffer.data(), static_cast<size_t>(n));
  }

  std::expected<Pixels, ScreenError> capture_window(WindowId window) override {
    MutexLock lock(mutex_);
    if (auto ok = connect_locked(); !ok) return std::unexpected(ok.error());
    const auto w = static_cast<xcb_window_t>(window.value);
    Reply<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr)};
    if (!geometry) return std::unexpected(error(ScreenErrorKind::NotFound, "window gone"));
    if (geometry->width == 0 || geometry->height == 0)
      return std::unexpected(error(ScreenErrorKind::Failed, "window without size"));

    // A redirected window keeps its whole content off screen, covered parts included.
    // Automatic redirection leaves the window displayed as before; it is kept for the
    // connection's life so later pictures need no fresh paint.
    if (composite_ && !redirected_.contains(w)) {
      Reply<xcb_generic_error_t> failed{xcb_request_check(
          conn_,
          xcb_composite_redirect_window_checked(conn_, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC))};
      if (!failed) redirected_.insert(w);
    }
    if (composite_) {
      const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
      Reply<xcb_generic_error_t> failed{
          xcb_request_check(conn_, xcb_composite_name_window_pixmap_checked(conn_, w, pixmap))};
      if (!failed) {
        auto pixels = get_image_locked(pixmap, 0, 0, geometry->width, geometry->height);
        xcb_free_pixmap(conn_, pixmap);
        if (pixels) return pixels;
      }
    }
    return get_image_locked(w, 0, 0, geometry->width, geometry->height);
  }

  std::expected<ScreenMonitor, ScreenError> monitor_nearest(WindowId window) override {
    MutexLock lock(mutex_);
    if (auto ok = connect_locked(); !ok) return std::unexpected(ok.error());
    const auto w = static_cast<xcb_window_t>(window.value);
    auto geometry_cookie = xcb_get_geometry(conn_, w);
    auto origin_cookie = xcb_translate_coordinates(conn_, w, root_, 0, 0);
    Reply<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(conn_, geometry_cookie, nullptr)};
    Reply<xcb_translate_coordinates_reply_t> origin{
        xcb_translate_coordinates_reply(conn_, origin_cookie, nullptr)};
    if (!geometry || !origin)
      return std::unexpected(error(ScreenErrorKind::NotFound, "window gone"));
    const ScreenRect rect{origin->dst_x, origin->dst_y, origin->dst_x + geometry->width,
                          origin->dst_y + geometry->height};
    const std::vector<ScreenMonitor> all = monitors_locked();
    const ScreenMonitor* best = &all.front();
    for (const ScreenMonitor& m : all) {
      const int64_t a = overlap(m.rect, rect), b = overlap(best->rect, rect);
      if (a > b || (a == 0 && b == 0 && gap(m.rect, rect) < gap(best->rect, rect))) best = &m;
    }
    return *best;
  }

  std::expected<ScreenMonitor, ScreenError> primary_monitor() override {
    MutexLock lock(mutex_);
    if (auto ok = connect_locked(); !ok) return std::unexpected(ok.error());
    const std::vector<ScreenMonitor> all = monitors_locked();
    for (const ScreenMonitor& m : all)
      if (m.primary) return m;
    for (const ScreenMonitor& m : all)
      if (m.rect.left <= 0 && m.rect.top <= 0 && m.rect.right > 0 && m.rect.bottom > 0) return m;
    return all.front();
  }

  std::expected<Pixels, ScreenError> capture_monitor(const ScreenMonitor& monitor) override {
    MutexLock lock(mutex_);
    if (auto ok = connect_locked(); !ok) return std::unexpected(ok.error());
    const std::vector<ScreenMonitor> all = monitors_locked();
    auto found = std::find_if(all.begin(), all.end(), [&](const ScreenMonitor& m) {
      return m.id == monitor.id && m.rect == monitor.rect;
    });
    if (found == all.end())
      return std::unexpected(error(ScreenErrorKind::NotFound, "monitor gone"));
    const ScreenRect& r = found->rect;
    if (r.width() <= 0 || r.height() <= 0 || r.width() > UINT16_MAX || r.height() > UINT16_MAX)
      return std::unexpected(error(ScreenErrorKind::Failed, "monitor without size"));
    return get_image_locked(root_, static_cast<int16_t>(r.left), static_cast<int16_t>(r.top),
                            static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height()));
  }

 private:
  enum Atom { kClientList, kPid, kState, kHidden, kName, kUtf8, kWmState, kAtomCount };

  std::expected<void, ScreenError> connect_locked() TOLVERA_REQUIRES(mutex_) {
    if (conn_ && !xcb_connection_has_error(conn_)) return {};
    if (conn_) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      redirected_.clear();
    }
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(display_ ? display_->c_str() : nullptr, &screen_number);
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      return std::unexpected(
          error(ScreenErrorKind::Unavailable,
                fmt::format("cannot open the X display {}", display_.value_or("of DISPLAY"))));
    }
    const xcb_setup_t* setup = xcb_get_setup(conn);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(conn);
      return std::unexpected(error(ScreenErrorKind::Unavailable, "the X display has no screen"));
    }
    conn_ = conn;
    root_ = it.data->root;
    root_width_ = it.data->width_in_pixels;
    root_height_ = it.data->height_in_pixels;

    static constexpr std::array<std::string_view, kAtomCount> kNames = {
        "_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
        "_NET_WM_NAME",     "UTF8_STRING", "WM_STATE"};
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    for (size_t i = 0; i < kAtomCount; ++i)
      cookies[i] =
          xcb_intern_atom(conn_, 0, static_cast<uint16_t>(kNames[i].size()), kNames[i].data());
    for (size_t i = 0; i < kAtomCount; ++i) {
      Reply<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(conn_, cookies[i], nullptr)};
      atoms_[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    composite_ = false;
    if (const auto* ext = xcb_get_extension_data(conn_, &xcb_composite_id); ext && ext->present) {
      Reply<xcb_composite_query_version_reply_t> v{xcb_composite_query_version_reply(
          conn_, xcb_composite_query_version(conn_, 0, 4), nullptr)};
      composite_ = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    randr_monitors_ = false;
    if (const auto* ext = xcb_get_extension_data(conn_, &xcb_randr_id); ext && ext->present) {
      Reply<xcb_randr_query_version_reply_t> v{
          xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr)};
      randr_monitors_ = v && (v->major_version > 1 || v->minor_version >= 5);
    }
    return {};
  }

  // The window manager's list; without one (a bare server) the root's mapped children.
  std::vector<xcb_window_t> client_list_locked() TOLVERA_REQUIRES(mutex_) {
    Reply<xcb_get_property_reply_t> list{xcb_get_property_reply(
        conn_,
        xcb_get_property(conn_, 0, root_, atoms_[kClientList], XCB_ATOM_WINDOW, 0, UINT32_MAX / 4),
        nullptr)};
    if (list && list->type == XCB_ATOM_WINDOW && list->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
      return {ids, ids + xcb_get_property_value_length(list.get()) / 4};
    }
    Reply<xcb_query_tree_reply_t> tree{
        xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr)};
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return {children, children + xcb_query_tree_children_length(tree.get())};
  }

  std::vector<ScreenMonitor> monitors_locked() TOLVERA_REQUIRES(mutex_) {
    std::vector<ScreenMonitor> out;
    if (randr_monitors_) {
      Reply<xcb_randr_get_monitors_reply_t> r{
          xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), nullptr)};
      if (r) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
             xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t& m = *it.data;
          out.push_back({m.name, {m.x, m.y, m.x + m.width, m.y + m.height}, m.primary != 0});
        }
      }
    }
    // Without monitor information the whole screen is one monitor.
    if (out.empty()) out.push_back({0, {0, 0, root_width_, root_height_}, true});
    return out;
  }

  std::expected<Pixels, ScreenError> get_image_locked(xcb_drawable_t drawable, int16_t x, int16_t y,
                                                      uint16_t width, uint16_t height)
      TOLVERA_REQUIRES(mutex_) {
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_get_image_reply_t> image{xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, UINT32_MAX),
        &raw_error)};
    Reply<xcb_generic_error_t> failed{raw_error};
    if (!image) {
      return std::unexpected(
          error(ScreenErrorKind::Failed,
                fmt::format("GetImage failed (X error {})", failed ? int{failed->error_code} : 0)));
    }
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    uint8_t bits_per_pixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
      if (it.data->depth == image->depth) bits_per_pixel = it.data->bits_per_pixel;
    const size_t bytes = size_t{width} * height * 4;
    if (bits_per_pixel != 32 || static_cast<size_t>(xcb_get_image_data_length(image.get())) < bytes)
      return std::unexpected(
          error(ScreenErrorKind::Failed, fmt::format("unsupported pixel depth {}", image->depth)));
    Pixels out;
    out.width = width;
    out.height = height;
    try {
      out.bgrx.resize(bytes);
    } catch (const std::bad_alloc&) {
      return std::unexpected(error(ScreenErrorKind::NoMemory, "no memory for the picture"));
    }
    const uint8_t* data = xcb_get_image_data(image.get());
    if (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) {
      std::copy(data, data + bytes, out.bgrx.begin());
    } else {
      for (size_t i = 0; i < bytes; i += 4) {
        out.bgrx[i] = data[i + 3];
        out.bgrx[i + 1] = data[i + 2];
        out.bgrx[i + 2] = data[i + 1];
        out.bgrx[i + 3] = data[i];
      }
    }
    return out;
  }

  Mutex mutex_;
  const std::optional<std::string> display_;
  // The connection is made on first use and everything read from it is used under the lock.
  xcb_connection_t* conn_ TOLVERA_GUARDED_BY(mutex_) = nullptr;
  xcb_window_t root_ TOLVERA_GUARDED_BY(mutex_) = 0;
  int32_t root_width_ TOLVERA_GUARDED_BY(mutex_) = 0;
  int32_t root_height_ TOLVERA_GUARDED_BY(mutex_) = 0;
  std::array<xcb_atom_t, kAtomCount> atoms_ TOLVERA_GUARDED_BY(mutex_) = {};
  bool composite_ TOLVERA_GUARDED_BY(mutex_) = false;
  bool randr_monitors_ TOLVERA_GUARDED_BY(mutex_) = false;
  std::unordered_set<xcb_window_t> redirected_ TOLVERA_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<Screen> make_x11_screen(std::optional<std::string> display) {
  return std::make_shared<X11Screen>(std::move(display));
}

}  // namespace tolvera::platform
