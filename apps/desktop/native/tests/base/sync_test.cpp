// The checked locks: a Guarded value handed between threads through a condition variable,
// the wait giving the lock up while it sleeps, and mutual exclusion through with().
#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <thread>

namespace tolvera {
namespace {

using namespace std::chrono_literals;

// Long enough for any loaded machine; a correct run never comes near it.
constexpr auto kPatience = 60s;

struct Turns {
  int next = 0;  // whose turn: 0 or 1
  int rounds = 0;
};

// Two threads take turns, each waiting for the other under the one lock: every hand-off
// needs the waiter to have released the lock while it slept.
TEST(Guarded, WaitForHandsTurnsBetweenTwoThreads) {
  constexpr int kRounds = 200;
  Guarded<Turns> turns;
  std::condition_variable changed;
  auto player = [&](int me, bool* all_came) {
    *all_came = true;
    for (int i = 0; i < kRounds; ++i) {
      auto t = turns.lock();
      if (!t.lock().wait_for(changed, kPatience, [&] { return t->next == me; })) {
        *all_came = false;
        return;
      }
      ++t->rounds;
      t->next = 1 - me;
      changed.notify_all();
    }
  };
  bool first_came = false;
  bool second_came = false;
  std::thread other(player, 1, &second_came);
  player(0, &first_came);
  other.join();
  EXPECT_TRUE(first_came);
  EXPECT_TRUE(second_came);
  EXPECT_EQ(turns.with([](const Turns& t) { return t.rounds; }), 2 * kRounds);
}

TEST(Guarded, WaitForAnswersFalseWhenTheConditionNeverComes) {
  Guarded<int> value(std::in_place, 0);
  std::condition_variable never;
  auto v = value.lock();
  EXPECT_FALSE(v.lock().wait_for(never, 10ms, [&] { return *v == 1; }));
  EXPECT_EQ(*v, 0);  // the lock is held again afterwards
}

TEST(Guarded, WithExcludesOtherThreads) {
  constexpr int kEach = 2000;
  Guarded<long> total(std::in_place, 0);
  std::latch start(2);
  auto add = [&] {
    start.arrive_and_wait();
    for (int i = 0; i < kEach; ++i) {
      total.with([](long& t) {
        const long seen = t;
        std::this_thread::yield();  // invites the other thread in, were the lock not held
        t = seen + 1;
      });
    }
  };
  std::thread other(add);
  add();
  other.join();
  EXPECT_EQ(total.with([](long t) { return t; }), 2L * kEach);
}

}  // namespace
}  // namespace tolvera
