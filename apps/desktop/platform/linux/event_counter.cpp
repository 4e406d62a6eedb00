#include "platform/event_counter.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tolvera::platform {

int event_counter_open() noexcept {
  return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void event_counter_signal(int fd) noexcept {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t written = ::write(fd, &one, sizeof one);
  (void)written;
}

void event_counter_drain(int fd) noexcept {
  if (fd < 0) return;
  uint64_t count = 0;
  ssize_t got = ::read(fd, &count, sizeof count);
  (void)got;
}

int descriptor_duplicate(int fd) noexcept {
  return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void descriptor_close(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

}  // namespace tolvera::platform
