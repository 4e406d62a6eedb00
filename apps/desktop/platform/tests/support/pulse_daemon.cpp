#include "support/pulse_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tolvera::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Spawns `args` (looked up in PATH) with `env`, standard output and error into `log`.
// Returns the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The test process's environment with `overrides` (NAME=value) replacing or adding entries
// and `removed` names dropped.
std::vector<std::string> environment(const std::vector<std::string>& overrides,
                                     const std::vector<std::string>& removed) {
  std::vector<std::string> out;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = name_of(entry);
    bool drop = false;
    for (const auto& r : removed) drop = drop || r == name;
    for (const auto& o : overrides) drop = drop || name_of(o) == name;
    if (!drop) out.push_back(std::move(entry));
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

PulseDaemon::PulseDaemon() : PulseDaemon(Options{}) {}

PulseDaemon::PulseDaemon(Options options) : options_(options) {
  const fs::path root = dir_.path();
  fs::create_directories(root / "home" / ".config" / "pulse");
  // Sinks keep the rate they were made with instead of switching to a stream's.
  write_file(root / "home" / ".config" / "pulse" / "daemon.conf",
             "default-sample-rate = 48000\nalternate-sample-rate = 48000\n");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  write_file(root / "client.conf", "autospawn = no\n");
  // Both ends, as the vendor's cable always comes: what is played into its input is recorded
  // from its output.
  const std::string cable_sink =
      "load-module module-null-sink sink_name=cable rate=48000 channels=2 "
      "sink_properties=device.description=\"CABLE\\ Input\\ "
      "(VB-Audio\\ Virtual\\ Cable)\"\n"
      "load-module module-remap-source master=cable.monitor source_name=cable_out "
      "source_properties=device.description=\"CABLE\\ Output\\ "
      "(VB-Audio\\ Virtual\\ Cable)\"\n";
  write_file(root / "daemon.pa",
             "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                 (root / "run" / "native").string() + "\n" + (options_.cable ? cable_sink : "") +
                 "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
                 "sink_properties=device.description=Speakers\n"
                 "load-module module-null-source source_name=mic rate=44100 channels=1 "
                 "description=Microphone\n"
                 // A null sink renders its first block after going idle at its maximum
                 // latency (seconds); a low-latency loopback of silence keeps both running.
                 "load-module module-loopback source=mic sink=speakers latency_msec=10 "
                 "sink_dont_move=true source_dont_move=true\n" +
                 (options_.cable ? "load-module module-loopback source=mic sink=cable "
                                   "latency_msec=10 sink_dont_move=true source_dont_move=true\n"
                                 : "") +
                 "set-default-sink speakers\n"
                 "set-default-source mic\n");
  server_env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", server().c_str());
  client_config_env_ =
      std::make_unique<ScopedEnv>("PULSE_CLIENTCONFIG", (root / "client.conf").c_str());
  start();
}

PulseDaemon::~PulseDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(pid_, std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(3));
    }
    pid_ = -1;
  }
}

std::string PulseDaemon::server() const {
  return "unix:" + (dir_.path() / "run" / "native").string();
}

fs::path PulseDaemon::script() const {
  return dir_.path() / "daemon.pa";
}

bool PulseDaemon::start() {
  return start(script());
}

bool PulseDaemon::start(const fs::path& script) {
  if (pid_ > 0) return true;
  const fs::path root = dir_.path();
  std::error_code ec;
  fs::remove(root / "run" / "native", ec);
  const std::vector<std::string> env =
      environment({"HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
                   "XDG_CONFIG_HOME=" + (root / "home" / ".config").string(),
                   "XDG_STATE_HOME=" + (root / "home" / ".state").string(),
                   "PULSE_RUNTIME_PATH=" + (root / "run").string(),
                   "PULSE_STATE_PATH=" + (root / "home" / ".state").string()},
                  // Keep it off the machine's session bus, display and sound server.
                  {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "DISPLAY", "WAYLAND_DISPLAY",
                   "DBUS_SESSION_BUS_ADDRESS"});
  // As root it warns that it is meant for users, and runs; --system=false keeps it a
  // per-user daemon.
  const std::vector<std::string> args = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--system=false",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--disallow-exit=no",
      options_.module_loading ? "--disallow-module-loading=no" : "--disallow-module-loading=yes",
      "--log-target=stderr",
      "--log-level=warning",
      "-F",
      script.string()};
  pid_ = spawn(args, env, root / "daemon.log");
  if (pid_ <= 0) {
    pid_ = -1;
    error_ = "pulseaudio could not be started (is it installed? scripts/setup.sh installs it)";
    return false;
  }
  if (!wait_ready()) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, std::chrono::seconds(3));
    pid_ = -1;
    error_ = "the private pulseaudio daemon did not come up: " + read_file(root / "daemon.log");
    return false;
  }
  error_.clear();
  return true;
}

void PulseDaemon::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit(pid_, std::chrono::seconds(5));
  pid_ = -1;
  error_ = "killed";
}

bool PulseDaemon::wait_ready() {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;  // it gave up
    if (fs::exists(dir_.path() / "run" / "native") && pactl({"info"})) return wait_settled();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A new null sink first renders a block of its maximum latency (about 2 s) before the
// low-latency loopback takes effect; streams opened in that time wait for it.
bool PulseDaemon::wait_settled() {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    auto sinks = pactl({"list", "sinks"});
    if (!sinks) return false;
    bool settled = true;
    std::istringstream lines(*sinks);
    std::string sink;
    for (std::string line; std::getline(lines, line);) {
      if (const auto name = line.find("Name: "); name != std::string::npos)
        sink = line.substr(name + 6);
      const auto at = line.find("Latency: ");
      // Only the daemon's own sinks have a loopback to settle them.
      if (at == std::string::npos || (sink != "cable" && sink != "speakers")) continue;
      // "Latency: <now> usec, configured <target> usec"
      const auto conf = line.find("configured ");
      settled = settled && std::stoll(line.substr(at + 9)) < 100000 && conf != std::string::npos &&
                std::stoll(line.substr(conf + 11)) < 100000;
    }
    if (settled) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "the null sinks did not settle";
  return false;
}

std::expected<std::string, std::string> PulseDaemon::pactl(
    const std::vector<std::string>& args) const {
  std::vector<std::string> cmd = {"pactl", "--server=" + server()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  const fs::path log = dir_.path() / "pactl.out";
  const pid_t pid = spawn(cmd, environment({}, {}), log);
  if (pid <= 0) return std::unexpected(std::string("pactl could not be started"));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::unexpected(std::string("pactl lost"));
  std::string out = read_file(log);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(out);
  return out;
}

}  // namespace tolvera::test
