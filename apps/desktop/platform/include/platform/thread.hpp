#pragma once
// Every thread the product starts goes through spawn_named_thread: the thread carries its
// name (visible to the system and to the fatal-error record), and a fatal error on it is
// logged as "PANIC on thread <name>: ..." before the process ends.

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tolvera {

struct ThreadOptions {
  // 0: the system's default.
  size_t stack_size = 0;
};

// A started thread. Dropping one that was neither joined nor detached detaches it.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  friend std::expected<NamedThread, std::string> spawn_named_thread(std::string,
                                                                    std::function<void()>,
                                                                    ThreadOptions);
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread named `name` (the system keeps the first 15 bytes). The
// error is the system's reason when the thread cannot be created.
std::expected<NamedThread, std::string> spawn_named_thread(std::string name,
                                                           std::function<void()> body,
                                                           ThreadOptions options = {});

// The calling thread's name: the one it was started with, "main" on the process's main
// thread, "?" on any other thread.
std::string current_thread_name();

// The same, async-signal-safe: writes at most `size` - 1 bytes and a terminating NUL.
void current_thread_name_raw(char* out, size_t size);

}  // namespace tolvera
