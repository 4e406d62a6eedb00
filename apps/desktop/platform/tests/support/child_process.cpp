#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

ChildResult wait_for(pid_t pid, int out_fd, int err_fd) {
  ChildResult r;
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
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.signal = WTERMSIG(status);
  }
  return r;
}

// In a forked child: applies the environment changes and replaces the process image.
[[noreturn]] void exec_in_child(const std::string& program, const std::vector<std::string>& args,
                                const ExecOptions& options) {
  for (const auto& [name, value] : options.env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

ChildResult run_in_child(const std::function<void()>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  return wait_for(pid, out[0], err[0]);
}

int start_in_child(const std::function<void()>& body) {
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
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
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
    exec_in_child(program, args, options);
  }
  ::close(out[1]);
  ::close(err[1]);
  return wait_for(pid, out[0], err[0]);
}

int start_program(const std::string& program, const std::vector<std::string>& args,
                  const ExecOptions& options) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    exec_in_child(program, args, options);
  }
  return pid;
}

ChildResult stop_program(int pid, int signal) {
  ::kill(pid, signal);
  return wait_for(pid, -1, -1);
}

std::string product_executable() {
  const char* dir = std::getenv("TOLVERA_TEST_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("TOLVERA_TEST_BINARY_DIR is not set");
  return std::string(dir) + "/apps/desktop/native/tolvera_translate";
}

}  // namespace tolvera::test
