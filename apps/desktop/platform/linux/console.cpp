#include "platform/console.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "private_file.hpp"

namespace tolvera::platform {

void write_stdout(std::string_view text) {
  ignore_broken_pipe();
  (void)detail::write_all(STDOUT_FILENO, text);
}

void write_stderr(std::string_view text) {
  (void)detail::write_all(STDERR_FILENO, text);
}

void reserve_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

void ignore_broken_pipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

bool write_descriptor(int fd, std::string_view text) {
  if (fd < 0 || ::fcntl(fd, F_GETFD) == -1) return false;
  ignore_broken_pipe();
  return detail::write_all(fd, text);
}

int process_id() {
  return static_cast<int>(::getpid());
}

}  // namespace tolvera::platform
