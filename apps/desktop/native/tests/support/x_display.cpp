#include "support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tolvera::test {

Xvfb::Xvfb() {
  int fds[2];
  if (pipe(fds) != 0) {
    failure_ = "pipe failed";
    return;
  }
  // Xvfb picks a free display and writes its number to the descriptor it is given.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                   "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    failure_ = std::string("Xvfb cannot be started: ") + std::strerror(rc);
    return;
  }
  pid_ = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Generous: a loaded machine may take a while to start a server.
  while (poll(&p, 1, 30000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    failure_ = "Xvfb did not report a display";
    return;
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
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

}  // namespace tolvera::test
