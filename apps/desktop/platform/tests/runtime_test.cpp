// The asynchronous runtime: tasks on named workers, a blocking pool that grows past the
// worker count, and timers both real and on virtual time.
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/runtime_asio.hpp"
#include "platform/thread.hpp"
#include "platform_fake/fake_services.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::Runtime;

// Each test owns its runtime: nothing of one test's workers or timers reaches the next.
class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt_;
};

TEST_F(RuntimeTest, TasksRunOnNamedWorkersOnePerProcessor) {
  EXPECT_EQ(rt_.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
  std::promise<std::string> name;
  rt_.spawn([&] { name.set_value(current_thread_name()); });
  auto f = name.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "rt-worker");
}

// The sessions' sockets run on a thread of their own: a task that wrongly blocks every
// worker holds no frame back.
TEST_F(RuntimeTest, NetworkWorkRunsWhileEveryWorkerIsBlocked) {
  // Shared with the workers, which still look at it after the test lets them go.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    size_t blocked = 0;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  for (size_t i = 0; i < rt_.worker_count(); ++i) {
    rt_.spawn([gate] {
      std::unique_lock lock(gate->m);
      ++gate->blocked;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->release; });
    });
  }
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->blocked == rt_.worker_count(); }));
  }
  auto name = std::make_shared<std::promise<std::string>>();
  boost::asio::post(platform::io_context(rt_), [name] { name->set_value(current_thread_name()); });
  auto f = name->get_future();
  const bool ran = f.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard lock(gate->m);
    gate->release = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(ran);
  EXPECT_EQ(f.get(), "rt-net");
}

TEST_F(RuntimeTest, BlockingPoolRunsMoreWaitingJobsThanWorkersAtOnce) {
  // Every job waits until all have started: this only finishes when they run side by side.
  const int jobs = static_cast<int>(rt_.worker_count()) + 8;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < jobs; ++i) {
    results.push_back(rt_.run_blocking([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      return cv.wait_for(lock, 10s, [&] { return started == jobs; });
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_EQ(rt_.run_blocking([] { return current_thread_name(); }).get(), "rt-blocking");
}

TEST_F(RuntimeTest, AnIdleBlockingThreadDoesNotStandInForSeveralJobs) {
  // One thread of the pool is left idle; jobs queued right after each other must still get
  // one thread each, or jobs that wait for one another never finish.
  rt_.run_blocking([] {}).get();
  std::this_thread::sleep_for(50ms);
  const int jobs = 4;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < jobs; ++i) {
    results.push_back(rt_.run_blocking([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      return cv.wait_for(lock, 3s, [&] { return started == jobs; });
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

TEST_F(RuntimeTest, RealTimersFireAndCancel) {
  std::promise<void> fired;
  std::atomic<bool> cancelled_fired{false};
  auto& timers = rt_.timers();
  auto id = timers.after(50ms, [&] { cancelled_fired = true; });
  timers.after(10ms, [&] { fired.set_value(); });
  EXPECT_TRUE(timers.cancel(id));
  EXPECT_FALSE(timers.cancel(id));
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cancelled_fired);
}

TEST_F(RuntimeTest, ACancelledTimerNeverCallsBack) {
  // Cancel right around the moment of expiry, many times: whenever cancel reports success,
  // the callback must not run.
  auto& timers = rt_.timers();
  std::atomic<int> late_calls{0};
  std::atomic<int> outstanding{0};
  for (int i = 0; i < 20000; ++i) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    outstanding.fetch_add(1);
    auto id = timers.after(0ms, [flag, &late_calls, &outstanding] {
      if (flag->load()) late_calls.fetch_add(1);
      outstanding.fetch_sub(1);
    });
    if (timers.cancel(id)) {
      flag->store(true);
      outstanding.fetch_sub(1);
    }
  }
  for (int i = 0; i < 500 && outstanding.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(late_calls.load(), 0);
}

// Work the runtime drops at its end is destroyed with the context; what it holds may cancel
// its own timers from its destructor, as a coroutine's locals do.
TEST(Runtime, WorkDroppedAtTheEndMayStillCancelItsTimers) {
  struct CancelsOnDestroy {
    platform::Timers& timers;
    platform::Timers::Id id;
    ~CancelsOnDestroy() { timers.cancel(id); }
  };
  auto rt = std::make_unique<Runtime>(nullptr, 1);
  auto& timers = rt->timers();
  auto other = timers.after(1h, [] {});
  auto holder = std::make_shared<CancelsOnDestroy>(timers, other);
  timers.after(1h, [holder = std::move(holder)] {});
  rt.reset();  // under the address sanitizer, a timer table gone before the context fails here
}

// The process's end: blocking work that finishes in time is waited for, work that does not is
// left, and either way no worker, blocking thread or network thread runs anything after
// shutdown returns.
TEST(Runtime, ShutdownWaitsForBlockingWorkThenEndsEveryThread) {
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "blocking work that never ends" : "blocking work that ends");
    auto rt = std::make_unique<Runtime>(nullptr, 2);
    std::promise<void> release;
    std::promise<void> started;
    rt->spawn_blocking([&started, gate = release.get_future().share(), stuck] {
      started.set_value();
      if (stuck) return gate.wait();
      std::this_thread::sleep_for(100ms);
    });
    started.get_future().wait();
    EXPECT_EQ(rt->shutdown(stuck ? 100ms : 10s), !stuck);
    auto late = std::make_shared<std::atomic<bool>>(false);
    rt->spawn([late] { late->store(true); });
    rt->spawn_blocking([late] { late->store(true); });
    boost::asio::post(platform::io_context(*rt), [late] { late->store(true); });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(late->load()) << "the runtime ran work after its shutdown";
    release.set_value();
    // The stuck job ends now; the runtime's own end waits for it.
    rt.reset();
  }
}

TEST(Runtime, IntervalTicksOnVirtualTimeUntilItStops) {
  platform::fake::ManualClock clock;
  platform::fake::ManualTimers timers(clock);
  const auto start = clock.now();
  std::vector<std::chrono::steady_clock::duration> ticks;
  platform::Interval every4s(timers, 4s, [&] {
    ticks.push_back(clock.now() - start);
    return ticks.size() < 3;
  });
  timers.advance(3s);
  EXPECT_TRUE(ticks.empty());
  timers.advance(20s);
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks[0], 4s);
  EXPECT_EQ(ticks[2], 12s);
  EXPECT_EQ(timers.armed(), 0u);

  int n = 0;
  {
    platform::Interval cancelled(timers, 1s, [&] { return ++n < 100; });
    timers.advance(2s);
  }  // destroyed: no more ticks
  timers.advance(10s);
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace tolvera
