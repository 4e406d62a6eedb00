// Named threads: the name reaches the system and the fatal-error record, the stack size is
// honoured, and threads that were not started by the helper read as "main" or "?".
#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace tolvera {
namespace {

TEST(NamedThreadTest, CarriesItsNameToTheSystemAndTheProcess) {
  std::string seen, system_name;
  auto t = spawn_named_thread("captions-free-and-long", [&] {
    seen = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    system_name = buf;
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(seen, "captions-free-and-long");
  EXPECT_EQ(system_name, "captions-free-a");  // the system keeps 15 bytes
  EXPECT_FALSE(t->joinable());
}

TEST(NamedThreadTest, UnnamedThreadsAreMainOrQuestionMark) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string other;
  char raw[8];
  std::thread([&] {
    other = current_thread_name();
    current_thread_name_raw(raw, sizeof raw);
  }).join();
  EXPECT_EQ(other, "?");
  EXPECT_STREQ(raw, "?");
}

TEST(NamedThreadTest, HonoursTheRequestedStackSize) {
  size_t stack = 0;
  auto t = spawn_named_thread(
      "ctx",
      [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      ThreadOptions{0x800000});
  ASSERT_TRUE(t);
  t->join();
  EXPECT_GE(stack, 0x800000u);
}

TEST(NamedThreadTest, ImpossibleStackSizeIsAnError) {
  auto t = spawn_named_thread(
      "x", [] {}, ThreadOptions{1});
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().empty());
}

}  // namespace
}  // namespace tolvera
