// The unbounded channel: order, closing from either end, the ready callback and producers
// on several threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tolvera::rt
