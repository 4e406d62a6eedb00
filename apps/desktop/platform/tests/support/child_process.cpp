#include "support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvera::test {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void with_status(ChildResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.signal = WTERMSIG(status);
  }
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The processes of group `group`, each with its command line and where it waits, and the
// threads' stacks of its leader when a debugger is at hand: what a hung test was doing.
std::string describe_group(pid_t group) {
  std::string out = "processes of the test:\n";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = file_text(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp != group) continue;
    std::string cmdline = file_text(entry.path() / "cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    out += "  " + entry.path().filename().string() + " " + state + " waits in " +
           file_text(entry.path() / "wchan") + ": " + cmdline + "\n";
  }
  if (std::filesystem::exists("/usr/bin/gdb")) {
    ExecOptions options;
    options.timeout = std::chrono::seconds(60);
    // Oldest thread first: the main thread and the test's own come before the libraries'
    // many workers, so a shortened log still shows them.
    const ChildResult gdb = run_program(
        "/usr/bin/gdb",
        {"-p", std::to_string(group), "-batch", "-nx", "-ex", "thread apply all -ascending bt"},
        options);
    out += gdb.out;
  }
  return out;
}

// Until `deadline`, then describes and kills the child (with `group`, its whole group): a
// child that hangs then reports instead of holding the test run until its own time limit.
// With `group`, what the child started and left behind is killed once it has ended: a
// leftover holding the output pipes open would hold the test as well.
class Watchdog {
 public:
  Watchdog(pid_t pid, std::optional<std::chrono::steady_clock::duration> deadline, bool group)
      : pid_(pid), group_(group) {
    if (!deadline) return;
    thread_ = std::thread([this, until = std::chrono::steady_clock::now() + *deadline] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (group_ && ended()) {
          ::kill(-pid_, SIGKILL);
          return;
        }
        if (std::chrono::steady_clock::now() >= until) {
          lock.unlock();
          if (group_) report_ = describe_group(pid_);
          ::kill(group_ ? -pid_ : pid_, SIGKILL);
          fired_ = true;
          return;
        }
        wake_.wait_for(lock, std::chrono::milliseconds(50));
      }
    });
  }
  ~Watchdog() { finish(); }
  // Stops watching; true when the deadline had passed and the child was killed.
  bool finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      wake_.notify_all();
      thread_.join();
    }
    return fired_;
  }
  const std::string& report() const { return report_; }

 private:
  // Whether the child has ended, leaving it to be reaped: its id stays taken, and with it
  // the group's.
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  pid_t pid_;
  bool group_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::string report_;
};

ChildResult wait_for(pid_t pid, int out_fd, int err_fd,
                     std::optional<std::chrono::steady_clock::duration> deadline = {},
                     bool group = false) {
  ChildResult r;
  Watchdog watchdog(pid, deadline, group);
  // Both pipes are drained at once so a chatty child never blocks on a full pipe.
  std::string out;
  std::thread reader([&] {
    if (out_fd >= 0) out = read_all(out_fd);
  });
  r.err = err_fd >= 0 ? read_all(err_fd) : std::string();
  reader.join();
  r.out = std::move(out);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  with_status(r, status);
  r.timed_out = watchdog.finish();
  r.err += watchdog.report();
  return r;
}

// The argument and environment lists, built before the fork: the child of a process with
// threads may only make async-signal-safe calls until it execs, so it must not allocate.
class ExecImage {
 public:
  ExecImage(const std::string& program, const std::vector<std::string>& args,
            const ExecOptions& options)
      : program_(program) {
    strings_.push_back(program);
    for (const auto& a : args) strings_.push_back(a);
    const size_t argc = strings_.size();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!options.env.count(entry.substr(0, entry.find('=')))) strings_.push_back(entry);
    }
    for (const auto& [name, value] : options.env) {
      if (value) strings_.push_back(name + "=" + *value);
    }
    for (size_t i = 0; i < strings_.size(); ++i) {
      (i < argc ? argv_ : envp_).push_back(strings_[i].data());
    }
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }
  [[noreturn]] void exec() {
    ::execve(program_.c_str(), argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::string program_;
  std::vector<std::string> strings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace

namespace {

ChildResult run_in_child(const std::function<void()>& body,
                         std::optional<std::chrono::steady_clock::duration> deadline) {
  int out[2], err[2];
  // Close-on-exec: a program another thread starts meanwhile must not hold the write ends open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // What this process has buffered would otherwise be written again by the child, into its pipe.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A group of its own, so a watchdog can end it with everything it started.
    if (deadline) ::setpgid(0, 0);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    // Unbuffered, so what a child killed for hanging had printed still shows.
    if (deadline) std::setvbuf(stdout, nullptr, _IONBF, 0);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  // Set on both sides so the watchdog never signals a group not formed yet.
  if (deadline) ::setpgid(pid, pid);
  ::close(out[1]);
  ::close(err[1]);
  return wait_for(pid, out[0], err[0], deadline, deadline.has_value());
}

}  // namespace

ChildResult run_in_child(const std::function<void()>& body) {
  return run_in_child(body, std::nullopt);
}

int start_in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  return pid;
}

ChildResult wait_child(int pid) {
  return wait_for(pid, -1, -1);
}

ChildResult run_program(const std::string& program, const std::vector<std::string>& args,
                        const ExecOptions& options) {
  ExecImage image(program, args, options);
  int out[2], err[2];
  // Close-on-exec: a program another thread starts meanwhile must not hold the write ends open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    switch (options.stdout_mode) {
      case StdoutMode::Capture:
        ::dup2(out[1], STDOUT_FILENO);
        break;
      case StdoutMode::Closed:
        ::close(STDOUT_FILENO);
        break;
      case StdoutMode::ClosedPipe: {
        int dead[2];
        if (::pipe(dead) == 0) {
          ::close(dead[0]);
          ::dup2(dead[1], STDOUT_FILENO);
          ::close(dead[1]);
        }
        break;
      }
    }
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_DFL);
    image.exec();
  }
  ::close(out[1]);
  ::close(err[1]);
  return wait_for(pid, out[0], err[0], options.timeout);
}

int start_program(const std::string& program, const std::vector<std::string>& args,
                  const ExecOptions& options) {
  ExecImage image(program, args, options);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    image.exec();
  }
  return pid;
}

void test_in_child(const std::function<void()>& body) {
  // Below the test runner's own limit, so a hang is reported with where it hung.
  constexpr auto kDeadline = std::chrono::seconds(200);
  ChildResult child = run_in_child(
      [&] {
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : ::testing::Test::IsSkipped() ? 2 : 0);
      },
      kDeadline);
  std::fputs(child.out.c_str(), stdout);
  if (child.exited && child.exit_code == 2) GTEST_SKIP() << child.out;
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << (child.timed_out ? "did not end in 200 s; " : "") << "exit " << child.exit_code
      << " signal " << child.signal << "\n"
      << child.out << child.err;
}

ChildResult stop_program(int pid, int signal) {
  ::kill(pid, signal);
  // A child that does not end on the signal (a sound tool busy with a starved server has been
  // seen to) is killed, so the test reports instead of hanging.
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ChildResult r;
      with_status(r, status);
      return r;
    }
    if (done < 0 && errno != EINTR) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  return wait_for(pid, -1, -1);
}

std::string product_executable() {
  const char* dir = std::getenv("TOLVERA_TEST_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("TOLVERA_TEST_BINARY_DIR is not set");
  return std::string(dir) + "/apps/desktop/native/tolvera_translate";
}

ExecOptions private_profile(const std::string& home, std::optional<std::string> display) {
  ExecOptions options;
  options.stdout_mode = StdoutMode::Closed;
  options.env["DISPLAY"] = std::move(display);
  options.env["HOME"] = home;
  options.env["XDG_CONFIG_HOME"] = home + "/config";
  options.env["XDG_DATA_HOME"] = home + "/data";
  options.env["XDG_CACHE_HOME"] = home + "/cache";
  options.env["XDG_RUNTIME_DIR"] = home;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  return options;
}

}  // namespace tolvera::test
