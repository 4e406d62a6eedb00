#include "base/rt/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <set>
#include <thread>
#include <vector>

#include "alloc_counter/alloc_counter.hpp"
#include "base/rt/channel_asio.hpp"

namespace tolvera::rt {
namespace {

using namespace std::chrono_literals;

TEST(Channel, FullChannelDropsAndCountsAndKeepsOrder) {
  auto [tx, rx] = bounded_channel<int>(500);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(tx.try_send(i), SendResult::sent);
  EXPECT_EQ(tx.try_send(500), SendResult::full);
  EXPECT_EQ(tx.dropped(), 1u);
  EXPECT_EQ(rx.dropped(), 1u);
  EXPECT_EQ(rx.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(rx.try_receive().value(), i);
  EXPECT_EQ(rx.try_receive().error(), RecvError::empty);
  // Slots come back after the wrap-around.
  for (int i = 0; i < 750; ++i) {
    ASSERT_EQ(tx.try_send(i), SendResult::sent);
    ASSERT_EQ(rx.try_receive().value(), i);
  }
  EXPECT_EQ(tx.dropped(), 1u);
}

// A sequence-numbered ring of one slot cannot tell "full" from "free again"; small channels
// must still hold exactly their capacity and never lose the value they hold.
TEST(Channel, SmallChannelsHoldExactlyTheirCapacity) {
  for (size_t capacity : {size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = bounded_channel<int>(capacity);
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < capacity; ++i)
        ASSERT_EQ(tx.try_send(static_cast<int>(i) + round), SendResult::sent);
      EXPECT_EQ(tx.try_send(-1), SendResult::full);
      for (size_t i = 0; i < capacity; ++i)
        ASSERT_EQ(rx.try_receive().value(), static_cast<int>(i) + round);
      EXPECT_EQ(rx.try_receive().error(), RecvError::empty);
    }
    EXPECT_EQ(tx.dropped(), 3u);
  }
}

TEST(Channel, DroppedReceiverClosesWithoutCounting) {
  auto [tx, rx] = bounded_channel<std::vector<float>>(2);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.try_send({1.0f}), SendResult::closed);
  EXPECT_EQ(tx.dropped(), 0u);
}

TEST(Channel, ReceiverGetsWhatIsLeftAfterLastSenderThenClosed) {
  auto [tx, rx] = bounded_channel<int>(4);
  Sender<int> copy = tx;
  ASSERT_EQ(tx.try_send(1), SendResult::sent);
  { auto gone = std::move(tx); }
  ASSERT_EQ(copy.try_send(2), SendResult::sent);
  EXPECT_EQ(rx.try_receive().value(), 1);
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.receive().value(), 2);
  EXPECT_EQ(rx.receive().error(), RecvError::closed);
  EXPECT_EQ(rx.try_receive().error(), RecvError::closed);
}

TEST(Channel, BlockingReceiveWakesAndTimesOut) {
  auto [tx, rx] = bounded_channel<int>(8);
  EXPECT_EQ(rx.receive_for(1ms).error(), RecvError::timeout);
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.try_send(7);
  });
  EXPECT_EQ(rx.receive().value(), 7);
  sender.join();
  EXPECT_EQ(rx.receive_for(10s).error(), RecvError::closed);
}

TEST(Channel, ManySendersEachValueArrivesOnce) {
  constexpr int kThreads = 4, kEach = 20000;
  auto [tx, rx] = bounded_channel<int>(64);
  std::atomic<uint64_t> sent{0}, full{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t, tx = tx] {
      for (int i = 0; i < kEach; ++i) {
        SendResult result = tx.try_send(t * kEach + i);
        (result == SendResult::sent ? sent : full).fetch_add(1);
        if (i % 256 == 0) std::this_thread::yield();
      }
    });
  }
  { auto gone = std::move(tx); }
  std::set<int> seen;
  std::vector<int> last(kThreads, -1);
  for (;;) {
    auto value = rx.receive();
    if (!value) break;
    ASSERT_TRUE(seen.insert(*value).second);
    int thread = *value / kEach;
    ASSERT_GT(*value, last[thread]);  // each sender's values stay in order
    last[thread] = *value;
  }
  for (auto& thread : senders) thread.join();
  EXPECT_EQ(seen.size(), sent.load());
  EXPECT_EQ(sent.load() + full.load(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(rx.dropped(), full.load());
}

// Each side sleeps in a blocking receive until the other answers. A missed wake shows as a
// receive that sleeps to its limit before it looks again, so the rounds do not all fit in a
// minute (they take well under a second).
TEST(Channel, PingPongNeverLosesAWake) {
  constexpr int kRounds = 2000;
  auto [ping_tx, ping_rx] = bounded_channel<int>(1);
  auto [pong_tx, pong_rx] = bounded_channel<int>(1);
  std::thread echo([rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable {
    while (auto value = rx.receive_for(10s)) tx.try_send(*value + 1);
  });
  const auto limit = std::chrono::steady_clock::now() + 60s;
  int rounds = 0;
  while (rounds < kRounds && std::chrono::steady_clock::now() < limit) {
    ASSERT_EQ(ping_tx.try_send(rounds), SendResult::sent);
    auto back = pong_rx.receive_for(10s);
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, rounds + 1);
    ++rounds;
  }
  { auto gone = std::move(ping_tx); }
  echo.join();
  EXPECT_EQ(rounds, kRounds);
}

TEST(Channel, SendAllocatesNothing) {
  auto [tx, rx] = bounded_channel<std::vector<float>>(4);
  std::vector<float> block(480, 0.5f);
  test::reset_allocation_count();
  {
    test::CountAllocations counting;
    EXPECT_EQ(tx.try_send(std::move(block)), SendResult::sent);
    for (int i = 0; i < 4; ++i) tx.try_send({});
  }
  EXPECT_EQ(test::allocation_count(), 0u);
  EXPECT_EQ(rx.try_receive().value().size(), 480u);
}

TEST(Channel, AwaitedInAsioFromAnotherThread) {
  boost::asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(16);
  std::vector<int> got;
  bool closed = false;
  ChannelWatch watch(io.get_executor(), rx);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto value = co_await async_receive(rx, watch);
          if (!value) {
            closed = value.error() == RecvError::closed;
            co_return;
          }
          got.push_back(*value);
        }
      },
      boost::asio::detached);
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) {
      while (tx.try_send(i) == SendResult::full) std::this_thread::sleep_for(1ms);
      if (i % 10 == 0) std::this_thread::sleep_for(2ms);
    }
  });
  io.run();
  sender.join();
  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace tolvera::rt
