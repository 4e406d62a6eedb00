#pragma once
// The asynchronous runtime shared by the whole product: workers that run short tasks (one
// per logical processor, started at first use), a blocking pool for work that waits (files,
// HTTP, devices), and timers on an injectable schedule. Code that needs Asio itself (session
// loops as coroutines) includes lib/runtime_asio.hpp from its .cpp.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/clock.hpp"

namespace tolvera::rt {

// Runs `task` on a worker. Tasks must not block for long; use spawn_blocking for that.
void spawn(std::function<void()> task);

// Runs `work` on the blocking pool. Threads are made on demand (up to a cap; past it work
// queues) and leave after a while without work.
void spawn_blocking(std::function<void()> work);

// spawn_blocking with a result.
template <class F>
auto run_blocking(F work) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  std::future<R> result = task->get_future();
  spawn_blocking([task] { (*task)(); });
  return result;
}

// Number of workers (starts the runtime).
size_t worker_count();

// Callbacks at a later time. The runtime's schedule fires on the steady clock and calls back
// on a worker; tests hand rules a schedule that fires when virtual time is advanced.
class Timers {
 public:
  using Id = uint64_t;
  virtual ~Timers() = default;
  virtual Id after(platform::Clock::Duration delay, std::function<void()> callback) = 0;
  // False when the timer already fired or was cancelled.
  virtual bool cancel(Id id) = 0;
};

Timers& runtime_timers();

// Calls `tick` every `period` (first call one period from now) while it returns true.
// The returned object stops the repetition when cancelled or destroyed.
class Interval {
 public:
  Interval(Timers& timers, platform::Clock::Duration period, std::function<bool()> tick);
  ~Interval();
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvera::rt
