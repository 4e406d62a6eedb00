#include "pulse_loop.hpp"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tolvera::platform::pulse {

std::unique_ptr<Loop> Loop::start(const char* thread_name, std::chrono::microseconds pace) {
  pa_mainloop* mainloop = pa_mainloop_new();
  if (mainloop == nullptr) return nullptr;
  const int nudge_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (nudge_fd < 0) {
    pa_mainloop_free(mainloop);
    return nullptr;
  }
  std::unique_ptr<Loop> loop(new Loop(mainloop, nudge_fd, pace));
  // The thread starts with the lock taken for it, so that nothing touches the loop before it
  // runs; it knows its own id before it lets go.
  Loop* self = loop.get();
  self->lock();
  auto thread = spawn_named_thread(thread_name, [self] { self->run(); });
  if (thread) {
    self->thread_ = std::move(*thread);
    while (self->thread_id_.load() == std::thread::id()) self->wait();
  }
  self->unlock();
  return thread ? std::move(loop) : nullptr;
}

Loop::Loop(pa_mainloop* mainloop, int nudge_fd, std::chrono::microseconds pace)
    : mainloop_(mainloop), nudge_fd_(nudge_fd), pace_(pace) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  pa_mainloop_set_poll_func(mainloop_, &Loop::poll_fn, this);
}

Loop::~Loop() {
  if (thread_.joinable()) {
    lock();
    pa_mainloop_quit(mainloop_, 0);
    unlock();
    nudge();
    thread_.join();
  }
  pa_mainloop_free(mainloop_);
  ::close(nudge_fd_);
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

void Loop::abandon(std::unique_ptr<Loop> loop) {
  Loop* self = loop.release();
  self->self_owned_.store(true);
  pa_mainloop_quit(self->mainloop_, 0);
}

void Loop::run() {
  lock();
  thread_id_.store(std::this_thread::get_id());
  signal();
  while (pa_mainloop_iterate(mainloop_, 1, nullptr) >= 0) {
  }
  unlock();
  if (!self_owned_.load()) return;
  // Abandoned from a callback: nobody else refers to the loop any more.
  thread_.detach();
  // The destructor joins nothing now; the thread touches nothing of the loop afterwards.
  delete this;
}

void Loop::hold_pace() {
  if (holds_.fetch_add(1) == 0 && pace_.count() > 0) nudge();
}

void Loop::release_pace() {
  holds_.fetch_sub(1);
}

void Loop::nudge() {
  const uint64_t one = 1;
  // A full counter already wakes the sleeper; nothing else can go wrong with an eventfd.
  (void)!::write(nudge_fd_, &one, sizeof one);
}

int Loop::sleep_to_boundary() {
  const int64_t period = std::chrono::duration_cast<std::chrono::nanoseconds>(pace_).count();
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // Boundaries on a common grid: every paced loop of the process wakes at the same moments.
  const int64_t next = (now_ns / period + 1) * period;
  const int64_t left = next - now_ns;
  const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                      static_cast<long>(left % 1'000'000'000)};
  pollfd nudged{nudge_fd_, POLLIN, 0};
  if (::ppoll(&nudged, 1, &wait, nullptr) > 0) {
    uint64_t count = 0;
    (void)!::read(nudge_fd_, &count, sizeof count);
  }
  wakes_.fetch_add(1, std::memory_order_relaxed);
  timespec after{};
  ::clock_gettime(CLOCK_MONOTONIC, &after);
  const int64_t slept = static_cast<int64_t>(after.tv_sec) * 1'000'000'000 + after.tv_nsec - now_ns;
  return static_cast<int>(slept / 1'000'000);
}

// Runs on the loop's thread with the lock held; gives the lock up while it waits.
int Loop::poll_fn(pollfd* fds, unsigned long count, int timeout_ms, void* userdata) {
  auto* self = static_cast<Loop*>(userdata);
  self->unlock();
  // No timeout: libpulse has work due now (its outgoing queue, a quit); never delay that.
  bool waited = false;
  if (self->pace_.count() > 0 && timeout_ms != 0 && self->holds_.load() == 0) {
    const int slept = self->sleep_to_boundary();
    if (timeout_ms > 0) timeout_ms = slept >= timeout_ms ? 0 : timeout_ms - slept;
    waited = true;
  }
  // What came in during the sleep is taken without sleeping again.
  int r = waited ? ::poll(fds, count, 0) : 0;
  if (r == 0 && !(waited && timeout_ms == 0)) {
    r = ::poll(fds, count, timeout_ms);
    if (timeout_ms != 0) self->wakes_.fetch_add(1, std::memory_order_relaxed);
  }
  const int saved = errno;
  self->lock();
  errno = saved;
  return r;
}

}  // namespace tolvera::platform::pulse
