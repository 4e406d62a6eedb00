#include "rt/channel.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "rt/channel_asio.hpp"

namespace tolvera::rt::detail {

AsyncWaker::AsyncWaker() noexcept : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

AsyncWaker::~AsyncWaker() {
  if (fd_ >= 0) ::close(fd_);
}

void AsyncWaker::signal() noexcept {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) already wakes the reader.
  ssize_t written = ::write(fd_, &one, sizeof one);
  (void)written;
}

void AsyncWaker::drain() noexcept {
  if (fd_ < 0) return;
  uint64_t count = 0;
  ssize_t got = ::read(fd_, &count, sizeof count);
  (void)got;
}

boost::asio::awaitable<void> wait_for_change(ChannelCore& core) {
  auto executor = co_await boost::asio::this_coro::executor;
  core.async_waiting.store(true, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A value or the last sender's exit between the receiver's look and the flag: go back.
  if (core.ready.try_acquire()) {
    core.ready.release();
    core.async_waiting.store(false, std::memory_order_relaxed);
    co_return;
  }
  if (core.senders_gone()) {
    core.async_waiting.store(false, std::memory_order_relaxed);
    co_return;
  }
  int fd = core.waker.fd() >= 0 ? ::fcntl(core.waker.fd(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0) {
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
    core.async_waiting.store(false, std::memory_order_relaxed);
    co_return;
  }
  // A duplicate, so a cancelled wait closes only its own descriptor.
  boost::asio::posix::stream_descriptor descriptor(executor, fd);
  co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                 boost::asio::use_awaitable);
  core.waker.drain();
  core.async_waiting.store(false, std::memory_order_relaxed);
}

}  // namespace tolvera::rt::detail
