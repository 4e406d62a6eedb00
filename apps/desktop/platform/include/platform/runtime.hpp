#pragma once
// The asynchronous runtime a Services bundle owns: workers that run short tasks (one per
// logical processor, started with the runtime), a blocking pool for work that waits (files,
// HTTP, devices), timers, and one network thread. Code that needs Asio itself (session loops
// as coroutines, sockets) includes platform/runtime_asio.hpp from its .cpp; that runs on the
// network thread.
//
// Thread contract: every member may be called from any thread. Destroying the runtime (or
// shutting it down first) stops the workers and joins them; tasks still queued are dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "platform/clock.hpp"

namespace tolvera::platform {

// Callbacks at a later time. The runtime's own schedule fires on the steady clock and calls
// back on a worker; a test hands its runtime a schedule that fires when virtual time moves.
class Timers {
 public:
  using Id = uint64_t;
  virtual ~Timers() = default;
  virtual Id after(Clock::Duration delay, std::function<void()> callback) = 0;
  // False when the timer already fired or was cancelled.
  virtual bool cancel(Id id) = 0;
};

class Runtime {
 public:
  // `timers` replaces the steady-clock schedule (tests); `workers` 0 means one per logical
  // processor.
  explicit Runtime(std::shared_ptr<Timers> timers = nullptr, size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker. Tasks must not block for long; use spawn_blocking for that.
  void spawn(std::function<void()> task);
  // Runs `work` on the blocking pool. Threads are made on demand (up to a cap; past it work
  // queues) and leave after a while without work.
  void spawn_blocking(std::function<void()> work);

  template <class F>
  auto run_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    std::future<R> result = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return result;
  }

  size_t worker_count() const;

  // What the process does before it ends: refuses work from now on, waits up to
  // `blocking_limit` for running blocking work (which may still hand tasks to the workers),
  // then stops the workers and the network thread and joins them. False when blocking work
  // was still running at the limit; that work is left to finish on its own. Idempotent; not
  // from a thread of this runtime.
  bool shutdown(std::chrono::milliseconds blocking_limit);
  Timers& timers();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Calls `tick` every `period` (first call one period from now) while it returns true.
// The returned object stops the repetition when cancelled or destroyed.
class Interval {
 public:
  Interval(Timers& timers, Clock::Duration period, std::function<bool()> tick);
  ~Interval();
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvera::platform
