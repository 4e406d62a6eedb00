#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "support/child_process.hpp"

namespace tolvera::test {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
// Generous: a loaded shared machine can take seconds to start a server.
constexpr int kStartTimeoutMs = 30000;

}  // namespace

Xvfb::Xvfb() {
  if (!std::filesystem::exists(kXvfb)) {
    error_ = "Xvfb is not installed";
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const std::string screen = std::to_string(kXvfbWidth) + "x" + std::to_string(kXvfbHeight) + "x24";
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    ::fcntl(fds[1], F_SETFD, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::string fd = std::to_string(fds[1]);
    ::execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  // Xvfb picks a free display and writes its number once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos) {
    int r = ::poll(&p, 1, kStartTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not start";
    kill();
    return;
  }
  // Built apart and moved in: g++ 12 at -O3 misreads assigning a literal to the member as an
  // overlapping copy.
  std::string display(1, ':');
  display.append(number, 0, number.find('\n'));
  display_ = std::move(display);
}

Xvfb::~Xvfb() {
  kill();
}

void Xvfb::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

struct KeyWindow::Impl {
  Display* display = nullptr;
  Window window = 0;
};

KeyWindow::KeyWindow(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display.c_str());
  if (impl_->display == nullptr) return;
  Display* d = impl_->display;
  impl_->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(d, impl_->window, KeyPressMask | StructureNotifyMask);
  XMapWindow(d, impl_->window);
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify) break;
  }
  XSetInputFocus(d, impl_->window, RevertToParent, CurrentTime);
  XSync(d, False);
}

KeyWindow::~KeyWindow() {
  if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

bool KeyWindow::ok() const {
  return impl_->display != nullptr;
}

bool KeyWindow::wait_key_press(std::string_view keysym, std::chrono::milliseconds timeout) {
  if (!ok()) return false;
  Display* d = impl_->display;
  KeySym wanted = XStringToKeysym(std::string(keysym).c_str());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == wanted) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

struct HidingWindow::Impl {
  Display* display = nullptr;
  Window window = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> hidden{false};
  std::thread watcher;

  // The only user of the connection once the window is up.
  void watch() {
    while (!stop.load()) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != KeyPress || hidden.load()) continue;
        XUnmapWindow(display, window);
        XFlush(display);
        hidden.store(true);
      }
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
};

HidingWindow::HidingWindow(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display.c_str());
  if (impl_->display == nullptr) return;
  Display* d = impl_->display;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  impl_->window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XSelectInput(d, impl_->window, KeyPressMask | StructureNotifyMask);
  XMapWindow(d, impl_->window);
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify) break;
  }
  impl_->watcher = std::thread([impl = impl_.get()] { impl->watch(); });
}

HidingWindow::~HidingWindow() {
  impl_->stop.store(true);
  if (impl_->watcher.joinable()) impl_->watcher.join();
  if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

bool HidingWindow::ok() const {
  return impl_->display != nullptr;
}

uint32_t HidingWindow::id() const {
  return static_cast<uint32_t>(impl_->window);
}

bool HidingWindow::hidden() const {
  return impl_->hidden.load();
}

struct XClient::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  void fill(xcb_drawable_t d, uint32_t colour, int16_t x, int16_t y, uint16_t w, uint16_t h) {
    const xcb_gcontext_t gc = xcb_generate_id(conn);
    const uint32_t values[] = {colour};
    xcb_create_gc(conn, gc, d, XCB_GC_FOREGROUND, values);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(conn, d, gc, 1, &r);
    xcb_free_gc(conn, gc);
  }
  // The window's background is a pixmap, so the server paints it on every exposure
  // without a client event loop.
  uint32_t window(int16_t x, int16_t y, uint16_t w, uint16_t h, const uint32_t (&colours)[4]) {
    const xcb_pixmap_t pixmap = xcb_generate_id(conn);
    xcb_create_pixmap(conn, screen->root_depth, pixmap, screen->root, w, h);
    const uint16_t hw = w / 2, hh = h / 2;
    fill(pixmap, colours[0], 0, 0, hw, hh);
    fill(pixmap, colours[1], static_cast<int16_t>(hw), 0, static_cast<uint16_t>(w - hw), hh);
    fill(pixmap, colours[2], 0, static_cast<int16_t>(hh), hw, static_cast<uint16_t>(h - hh));
    fill(pixmap, colours[3], static_cast<int16_t>(hw), static_cast<int16_t>(hh),
         static_cast<uint16_t>(w - hw), static_cast<uint16_t>(h - hh));
    const xcb_window_t win = xcb_generate_id(conn);
    const uint32_t values[] = {pixmap, 1};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_free_pixmap(conn, pixmap);
    return win;
  }
};

XClient::XClient(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->conn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(impl_->conn)) return;
  impl_->screen = xcb_setup_roots_iterator(xcb_get_setup(impl_->conn)).data;
}

XClient::~XClient() {
  if (impl_->conn) xcb_disconnect(impl_->conn);
}

bool XClient::connected() const {
  return impl_->conn && !xcb_connection_has_error(impl_->conn) && impl_->screen;
}

uint32_t XClient::add_window(int16_t x, int16_t y, uint16_t width, uint16_t height,
                             const std::string& title, uint32_t pid, bool map, bool hidden_state) {
  const uint32_t win = impl_->window(x, y, width, height, kQuadrants);
  xcb_connection_t* c = impl_->conn;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, impl_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                      32, 1, &pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, impl_->atom("_NET_WM_NAME"),
                      impl_->atom("UTF8_STRING"), 8, static_cast<uint32_t>(title.size()),
                      title.data());
  if (hidden_state) {
    const xcb_atom_t hidden = impl_->atom("_NET_WM_STATE_HIDDEN");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, impl_->atom("_NET_WM_STATE"), XCB_ATOM_ATOM,
                        32, 1, &hidden);
  }
  if (map) xcb_map_window(c, win);
  sync();
  return win;
}

uint32_t XClient::add_cover(int16_t x, int16_t y, uint16_t width, uint16_t height,
                            uint32_t colour) {
  const uint32_t colours[4] = {colour, colour, colour, colour};
  const uint32_t win = impl_->window(x, y, width, height, colours);
  xcb_map_window(impl_->conn, win);
  sync();
  return win;
}

void XClient::set_client_list(const std::vector<uint32_t>& windows) {
  xcb_change_property(impl_->conn, XCB_PROP_MODE_REPLACE, impl_->screen->root,
                      impl_->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                      static_cast<uint32_t>(windows.size()), windows.data());
  sync();
}

void XClient::sync() {
  std::free(xcb_get_input_focus_reply(impl_->conn, xcb_get_input_focus(impl_->conn), nullptr));
}

std::string xdotool_path() {
  return std::filesystem::exists("/usr/bin/xdotool") ? "/usr/bin/xdotool" : "";
}

namespace {

ChildResult run_xdotool(const std::string& display, const std::vector<std::string>& args) {
  ExecOptions options;
  options.env["DISPLAY"] = display;
  // "mousemove --sync" to where the pointer already is waits for ever.
  options.timeout = std::chrono::seconds(30);
  return run_program(xdotool_path(), args, options);
}

}  // namespace

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  auto result = run_xdotool(display, args);
  return result.exited && result.exit_code == 0;
}

std::optional<uint64_t> find_shown_window(const std::string& display, const std::string& pattern) {
  auto found = run_xdotool(display, {"search", "--onlyvisible", "--name", pattern});
  if (!found.exited || found.exit_code != 0 || found.out.empty()) return std::nullopt;
  return std::strtoull(found.out.c_str(), nullptr, 10);
}

std::optional<platform::ScreenRect> window_geometry(const std::string& display, uint64_t window) {
  ExecOptions options;
  options.timeout = std::chrono::seconds(30);
  auto info = run_program("/usr/bin/xwininfo", {"-display", display, "-id", std::to_string(window)},
                          options);
  if (!info.exited || info.exit_code != 0) return std::nullopt;
  auto field = [&](std::string_view name) -> std::optional<int> {
    const size_t at = info.out.find(name);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(info.out.c_str() + at + name.size());
  };
  auto x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
  auto width = field("Width:"), height = field("Height:");
  if (!x || !y || !width || !height) return std::nullopt;
  return platform::ScreenRect{*x, *y, *x + *width, *y + *height};
}

std::vector<uint8_t> held_keys(const std::string& display) {
  std::vector<uint8_t> held;
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn) == 0) {
    if (xcb_query_keymap_reply_t* map =
            xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr)) {
      for (unsigned code = 0; code < 256; ++code)
        if (map->keys[code / 8] & (1u << (code % 8))) held.push_back(static_cast<uint8_t>(code));
      std::free(map);
    }
  }
  xcb_disconnect(conn);
  return held;
}

bool takes_input_at(const std::string& display, uint32_t window, int x, int y) {
  bool inside = false;
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn) == 0) {
    // A window with no input shape of its own answers with its whole area.
    if (xcb_shape_get_rectangles_reply_t* shape = xcb_shape_get_rectangles_reply(
            conn, xcb_shape_get_rectangles(conn, window, XCB_SHAPE_SK_INPUT), nullptr)) {
      const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(shape);
      const int count = xcb_shape_get_rectangles_rectangles_length(shape);
      for (int i = 0; i < count && !inside; ++i)
        inside = x >= rects[i].x && y >= rects[i].y && x < rects[i].x + rects[i].width &&
                 y < rects[i].y + rects[i].height;
      std::free(shape);
    }
  }
  xcb_disconnect(conn);
  return inside;
}

}  // namespace tolvera::test
