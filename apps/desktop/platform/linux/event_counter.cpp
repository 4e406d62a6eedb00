#include "platform/event_counter.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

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

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

void address_wait(const std::atomic<uint32_t>& word, uint32_t expected,
                  int64_t timeout_ns) noexcept {
  timespec relative{};
  if (timeout_ns >= 0) {
    relative.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
    relative.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
  }
  // The kernel compares the word under its own lock: a change before the sleep returns EAGAIN.
  ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            timeout_ns >= 0 ? &relative : nullptr, nullptr, 0);
}

void address_wake_one(const std::atomic<uint32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

}  // namespace tolvera::platform
