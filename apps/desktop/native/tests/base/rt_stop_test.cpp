// The stop signal: raising, a dropped sender as a stop request, thread and callback waiters,
// and the Asio wait with per-operation cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "base/rt/stop.hpp"
#include "base/rt/stop_asio.hpp"

namespace tolvera::rt {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, RaiseReachesEveryReceiverAndCountsOneVersion) {
  auto [tx, rx] = stop_signal_new();
  StopReceiver other = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_FALSE(rx.stop_requested());
  EXPECT_EQ(rx.version(), 0u);

  std::thread waiter([other] { other.wait(); });
  EXPECT_TRUE(tx.raise());
  waiter.join();
  EXPECT_TRUE(rx.stop_requested());
  EXPECT_TRUE(other.raised());
  EXPECT_EQ(other.version(), 1u);
}

TEST(StopSignal, DroppedSenderIsAStopRequest) {
  auto pair = stop_signal_new();
  StopReceiver rx = pair.second;
  std::promise<void> woke;
  rx.on_stop([&] { woke.set_value(); });
  std::thread waiter([rx] { rx.wait(); });
  { StopSender dropped = std::move(pair.first); }
  waiter.join();
  EXPECT_EQ(woke.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(rx.stop_requested());
  EXPECT_FALSE(rx.raised());
  EXPECT_TRUE(rx.wait_for(0s));
}

TEST(StopSignal, RaiseWithoutReceiversChangesNothing) {
  auto [tx, rx] = stop_signal_new();
  { StopReceiver gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.raise());
  tx.wait_receivers_gone();  // returns at once
}

TEST(StopSignal, CallbacksRunOnceAndCanBeCancelled) {
  auto [tx, rx] = stop_signal_new();
  int fired = 0, cancelled = 0;
  rx.on_stop([&] { ++fired; });
  StopWait wait = rx.on_stop([&] { ++cancelled; });
  EXPECT_TRUE(wait.cancel());
  EXPECT_FALSE(wait.cancel());
  EXPECT_FALSE(rx.wait_for(1ms));
  tx.raise();
  tx.raise();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelled, 0);
  // Registered after the stop: runs before on_stop returns.
  rx.on_stop([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(StopSignal, SenderWaitsUntilTheLastReceiverIsGone) {
  auto [tx, rx] = stop_signal_new();
  std::atomic<bool> released{false};
  std::thread holder([rx = std::move(rx), &released]() mutable {
    rx.wait();
    released = true;
    StopReceiver gone = std::move(rx);
  });
  tx.raise();
  tx.wait_receivers_gone();
  EXPECT_TRUE(released);
  holder.join();
}

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

TEST(StopSignalAsio, AwaitCompletesWhenRaisedFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = stop_signal_new();
  std::optional<boost::system::error_code> result;
  asio::co_spawn(
      io,
      [&rx = rx, &result]() -> asio::awaitable<void> {
        auto [ec] = co_await async_wait_stop(rx, asio::as_tuple(asio::use_awaitable));
        result = ec;
      },
      asio::detached);
  std::thread raiser([&tx = tx] {
    std::this_thread::sleep_for(5ms);
    tx.raise();
  });
  io.run();  // ends only once the wait completed: it holds work until then
  raiser.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(StopSignalAsio, LosingARaceCancelsTheWaitAndReleasesIt) {
  asio::io_context io;
  auto [slow_tx, slow_rx] = stop_signal_new();
  auto [fast_tx, fast_rx] = stop_signal_new();
  std::optional<size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto which = co_await (async_wait_stop(slow_rx, asio::use_awaitable) ||
                               async_wait_stop(fast_rx, asio::use_awaitable));
        winner = which.index();
      },
      asio::detached);
  fast_tx.raise();
  io.run();  // would never return if the losing wait still held work
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1u);
  int late = 0;
  slow_rx.on_stop([&] { ++late; });
  slow_tx.raise();
  EXPECT_EQ(late, 1);
}

TEST(StopSignalAsio, AlreadyRequestedCompletesAtOnce) {
  asio::io_context io;
  auto pair = stop_signal_new();
  StopReceiver rx = pair.second;
  { StopSender gone = std::move(pair.first); }
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await async_wait_stop(rx, asio::use_awaitable);
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tolvera::rt
