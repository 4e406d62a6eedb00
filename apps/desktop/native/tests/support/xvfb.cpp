#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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
    ::execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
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
  display_ = ":" + number.substr(0, number.find('\n'));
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

std::string xdotool_path() {
  return std::filesystem::exists("/usr/bin/xdotool") ? "/usr/bin/xdotool" : "";
}

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  ExecOptions options;
  options.env["DISPLAY"] = display;
  auto result = run_program(xdotool_path(), args, options);
  return result.exited && result.exit_code == 0;
}

}  // namespace tolvera::test
