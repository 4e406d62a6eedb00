// The unbounded channel: order, closing from either end, the ready callback and producers
// on several threads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter/alloc_counter.hpp"
#include "base/rt/unbounded.hpp"

namespace tolvera::rt {
namespace {

TEST(Unbounded, DeliversInOrderThenReportsClosedWhenSendersAreGone) {
  auto [tx, rx] = unbounded_channel<std::string>();
  UnboundedSender<std::string> other = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(other.send("b"));
  { auto gone = std::move(tx); }
  { auto gone = std::move(other); }
  EXPECT_FALSE(rx.is_closed());  // messages are still waiting
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Unbounded, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Unbounded, ReadyCallbackFiresOnMessageOnCloseAndAtOnce) {
  auto [tx, rx] = unbounded_channel<int>();
  int calls = 0;
  rx.on_ready([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  tx.send(7);
  EXPECT_EQ(calls, 1);
  tx.send(8);  // no callback armed
  EXPECT_EQ(calls, 1);
  rx.on_ready([&] { ++calls; });  // a message is waiting: at once
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv(), 8);
  rx.on_ready([&] { ++calls; });
  { auto gone = std::move(tx); }
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Unbounded, ThreadedProducersKeepTheirOwnOrder) {
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send({t, i});
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (auto message = rx.recv()) {
    EXPECT_EQ(message->second, next[message->first]++);
    ++total;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(Unbounded, OrderHoldsAcrossWrapAroundGrowthAndABurstLetGo) {
  auto channel = unbounded_channel<int>();
  UnboundedSender<int>& tx = channel.first;
  UnboundedReceiver<int>& rx = channel.second;
  int sent = 0, read = 0;
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) tx.send(sent++);
  };
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(rx.try_recv(), read++);
  };
  // Eight slots: the tail wraps past the end, then the buffer grows while wrapped.
  send(6);
  take(4);
  send(5);
  send(10);
  take(17);
  send(1000);  // a burst, drained: its buffer goes, the order stays
  take(1000);
  send(3);
  take(3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// A receiver that waits again and again with one callback made once, as a session does:
// once the queue has its working size, a message costs no allocation.
TEST(Unbounded, ASharedCallbackWaitsWithoutAllocating) {
  auto channel = unbounded_channel<std::string>();
  UnboundedSender<std::string>& tx = channel.first;
  UnboundedReceiver<std::string>& rx = channel.second;
  int calls = 0;
  auto wake = std::make_shared<const std::function<void()>>([&calls] { ++calls; });
  auto turn = [&] {
    rx.on_ready(wake);
    tx.send(std::string());
    EXPECT_TRUE(rx.try_recv());
  };
  for (int i = 0; i < 10; ++i) turn();
  test::reset_allocation_count();
  {
    test::CountAllocations counting;
    for (int i = 0; i < 100; ++i) turn();
  }
  EXPECT_EQ(test::allocation_count(), 0u);
  EXPECT_EQ(calls, 110);
}

}  // namespace
}  // namespace tolvera::rt
