#include "support/session_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvera::test {
namespace {

std::optional<std::string> find_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Starts `argv` with exactly `env`; stdin from `stdin_fd` (or /dev/null), output discarded.
// The child is told to end with the test process, so a crashed test leaves no daemon behind.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int stdin_fd = -1) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here to exec.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  int in = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY);
  int out = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
    ::_exit(127);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_t pid = spawn(argv, env);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Whether a unix socket at `path` takes a connection.
bool accepts(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (name.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

bool alive(pid_t pid) {
  int status;
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

std::string unreachable_bus_address(const std::filesystem::path& dir) {
  return "unix:path=" + (dir / "no-session-bus").string();
}

PrivateSessionBus::PrivateSessionBus(bool with_secret_service) {
  // GLib keeps the first session bus it connects to for the life of the process, so a
  // second private bus in one process would not be reached. ctest runs every test in its
  // own process; a direct run of several such tests skips the later ones.
  static std::atomic<int> buses_in_process{0};
  if (buses_in_process++ > 0) {
    problem_ = "a private session bus was already used in this process; run this test alone";
    return;
  }
  auto bus_tool = find_tool("dbus-daemon");
  if (!bus_tool) {
    problem_ = "dbus-daemon is not installed (scripts/setup.sh installs it)";
    return;
  }
  const auto root = dir_.path();
  const auto socket = root / "bus";
  address_ = "unix:path=" + socket.string();
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_.c_str());

  // Only our own policy and no activatable services, so nothing of the machine's session
  // setup can start behind the test's back.
  {
    std::ofstream conf(root / "bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>"
         << address_
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n";
  }
  const auto home = root / "home";
  const auto runtime = root / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "DBUS_SESSION_BUS_ADDRESS=" + address_,
  };

  bus_pid_ = spawn({*bus_tool, "--config-file=" + (root / "bus.conf").string(), "--nofork"}, env);
  // The socket's file appears at bind(), before the daemon listens: a client connecting in
  // between is refused. Ready means a connection is taken.
  for (int i = 0; i < 2000 && bus_pid_ > 0 && !accepts(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (bus_pid_ < 0 || !accepts(socket)) {
    problem_ = "the private dbus-daemon did not start";
    return;
  }
  if (!with_secret_service) return;

  auto keyring_tool = find_tool("gnome-keyring-daemon");
  if (!keyring_tool || !find_tool("dbus-send")) {
    problem_ =
        "gnome-keyring-daemon or dbus-send is not installed (scripts/setup.sh installs them)";
    return;
  }
  // --unlock reads the login keyring's password from standard input and creates that
  // keyring unlocked when it does not exist: no prompt is ever needed.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    problem_ = "cannot make a pipe";
    return;
  }
  keyring_pid_ =
      spawn({*keyring_tool, "--foreground", "--unlock", "--components=secrets"}, env, pipe_fds[0]);
  ::close(pipe_fds[0]);
  const std::string password = "test-login-password";
  [[maybe_unused]] auto n = ::write(pipe_fds[1], password.data(), password.size());
  ::close(pipe_fds[1]);
  if (keyring_pid_ < 0 || !wait_until_secret_service_ready()) {
    problem_ = "gnome-keyring-daemon did not offer an unlocked login keyring on the private bus";
  }
}

bool PrivateSessionBus::wait_until_secret_service_ready() {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "DBUS_SESSION_BUS_ADDRESS=" + address_};
  const std::vector<std::string> query = {*find_tool("dbus-send"),
                                          "--session",
                                          "--print-reply",
                                          "--dest=org.freedesktop.secrets",
                                          "/org/freedesktop/secrets/aliases/default",
                                          "org.freedesktop.DBus.Properties.Get",
                                          "string:org.freedesktop.Secret.Collection",
                                          "string:Locked"};
  // Generous: under a loaded machine (parallel tests, sanitizer builds) start-up is slow.
  for (int i = 0; i < 400; ++i) {
    if (!alive(keyring_pid_)) return false;
    if (run(query, env) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void PrivateSessionBus::stop_secret_service() {
  stop(keyring_pid_);
}

PrivateSessionBus::~PrivateSessionBus() {
  stop(keyring_pid_);
  stop(bus_pid_);
}

}  // namespace tolvera::test
