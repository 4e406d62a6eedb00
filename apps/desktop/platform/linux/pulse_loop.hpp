#pragma once
// A libpulse main loop on a thread of its own, locked the way libpulse's threaded main loop
// is (every callback runs with the lock held; other threads take it to touch the loop's
// objects), and optionally paced.
//
// Paced, the loop takes the server's messages at most once per period: after a dispatch it
// sleeps until the next multiple of the period on the monotonic clock, then handles all that
// arrived meanwhile in one go. A capture stream on a sink's monitor is handed each piece the
// sink renders as it comes, whatever fragment size it asked for (hundreds a second behind a
// low-latency playback stream); paced, it wakes once a period instead. While a thread waits
// for the server (`hold_pace`), and whenever libpulse has work due at once (its outgoing
// queue), the loop runs unpaced, so requests and their answers never wait for a boundary.
//
// Thread contract: lock()/unlock()/wait() from any thread but the loop's own; the loop's
// callbacks already hold the lock. signal(), hold_pace() and release_pace() with the lock
// held (the loop's callbacks included). Lock order: this lock is a leaf, except that
// callbacks run under it.

#include <poll.h>
#include <pthread.h>
#include <pulse/mainloop.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/thread.hpp"

namespace tolvera::platform::pulse {

class Loop {
 public:
  // Started on a thread named `thread_name`; null when the loop or its thread cannot be
  // made. A zero `pace` dispatches as messages arrive.
  static std::unique_ptr<Loop> start(const char* thread_name, std::chrono::microseconds pace);

  // Stops and joins the thread; not from the loop's own thread (see abandon()).
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  pa_mainloop_api* api() const { return pa_mainloop_get_api(mainloop_); }
  bool in_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  // Releases the lock until signal() (or a spurious wake-up); lock held.
  void wait() { pthread_cond_wait(&cond_, &mutex_); }
  void signal() { pthread_cond_broadcast(&cond_); }

  // Someone waits for the server: dispatch as messages arrive until the matching release.
  void hold_pace();
  void release_pace();

  // From the loop's own thread (a callback): the loop ends after the current dispatch and
  // frees itself; nothing may use it afterwards.
  static void abandon(std::unique_ptr<Loop> loop);

  // How many times the loop left its sleep, for tests and benchmarks. Any thread.
  uint64_t wakes() const { return wakes_.load(std::memory_order_relaxed); }

 private:
  Loop(pa_mainloop* mainloop, int nudge_fd, std::chrono::microseconds pace);
  void run();
  static int poll_fn(pollfd* fds, unsigned long count, int timeout_ms, void* userdata);
  // Sleeps until the next boundary unless nudged; the milliseconds slept.
  int sleep_to_boundary();
  void nudge();

  pa_mainloop* mainloop_;
  int nudge_fd_;  // an eventfd that cuts a pacing sleep short
  const std::chrono::microseconds pace_;
  // Recursive, as libpulse's threaded loop has it, for callers that took it already.
  pthread_mutex_t mutex_;
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
  NamedThread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<int> holds_{0};
  std::atomic<bool> self_owned_{false};
  std::atomic<uint64_t> wakes_{0};
};

}  // namespace tolvera::platform::pulse
