// The Linux backend's main-thread check: which thread counts as the main one, and that a
// GTK call from another thread ends the process (in debug builds, where the windows check).
#include "main_thread.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace tolvera::platform::linux_backend {
namespace {

bool on_other_thread(auto probe) {
  bool result = false;
  std::thread([&] { result = probe(); }).join();
  return result;
}

TEST(MainThreadDeathTest, IsTheThreadThatSetTheLoopUpLast) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing recorded yet (a fresh process): no thread can be told apart, so none is refused.
  EXPECT_EXIT(
      std::exit(is_main_thread() && on_other_thread([] { return is_main_thread(); }) ? 0 : 1),
      testing::ExitedWithCode(0), "");

  mark_main_thread();
  EXPECT_TRUE(is_main_thread());
  EXPECT_FALSE(on_other_thread([] { return is_main_thread(); }));

  // A later loop on another thread takes over.
  EXPECT_TRUE(on_other_thread([] {
    mark_main_thread();
    return is_main_thread();
  }));
  EXPECT_FALSE(is_main_thread());
  mark_main_thread();
}

TEST(MainThreadDeathTest, RequiringItOffTheMainThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  mark_main_thread();
  require_main_thread();  // here: passes
  EXPECT_DEATH(std::thread([] { require_main_thread(); }).join(), "off the main thread");
#if !defined(NDEBUG) || defined(TOLVERA_MAIN_THREAD_CHECKS)
  EXPECT_DEATH(std::thread([] { debug_require_main_thread(); }).join(), "off the main thread");
#else
  // Other release builds leave the check out.
  std::thread([] { debug_require_main_thread(); }).join();
#endif
}

}  // namespace
}  // namespace tolvera::platform::linux_backend
