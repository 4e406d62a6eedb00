// What a blocked receiver costs per wake-up: a sender thread sends one value every
// `period_us` (the capture thread's 10 ms block at its slowest, 1 ms to see the cost
// sooner) and the receiver sleeps in a blocking receive between them. Reported as the
// receiver thread's CPU per wake-up in µs, for the channel's own wake signal and for the
// standard library's counting semaphore it replaced (which spins and yields before it
// sleeps).
//   channel_wake_bench --benchmark_filter=Wake
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

#include "base/rt/channel.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double thread_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The receiver's half of the channel's wait on either signal: look, then sleep on the signal.
template <class Signal>
void measure(benchmark::State& state) {
  const auto period = std::chrono::microseconds(state.range(0));
  Signal signal{0};
  std::atomic<uint64_t> queued{0};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    auto next = Clock::now();
    while (!done.load()) {
      next += period;
      std::this_thread::sleep_until(next);
      queued.fetch_add(1);
      signal.release();
    }
    signal.release();
  });
  uint64_t taken = 0;
  const double cpu_before = thread_cpu_us();
  for (auto _ : state) {
    while (queued.load() == taken) signal.acquire();
    ++taken;
  }
  const double cpu = thread_cpu_us() - cpu_before;
  done.store(true);
  sender.join();
  state.counters["recv_cpu_us_per_wake"] = cpu / static_cast<double>(taken);
  state.counters["recv_cpu_percent"] =
      cpu / (static_cast<double>(taken) * static_cast<double>(period.count())) * 100.0;
}

// The channel's signal takes no initial count in its constructor; this gives both one shape.
struct ChannelSignal : tolvera::rt::detail::WakeSignal {
  explicit ChannelSignal(int) {}
};

void BM_WakeChannelSignal(benchmark::State& state) {
  measure<ChannelSignal>(state);
}
void BM_WakeStdCountingSemaphore(benchmark::State& state) {
  measure<std::counting_semaphore<>>(state);
}
BENCHMARK(BM_WakeChannelSignal)->Arg(1000)->Arg(10000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WakeStdCountingSemaphore)->Arg(1000)->Arg(10000)->UseRealTime()->MinTime(2.0);

}  // namespace
