#include "main_thread.hpp"

#include <atomic>
#include <string>
#include <thread>

#include "platform/app_fatal.hpp"

namespace tolvera::platform::linux_backend {
namespace {

std::atomic<std::thread::id> g_main_thread{};

}  // namespace

void mark_main_thread() {
  g_main_thread.store(std::this_thread::get_id());
}

bool is_main_thread() {
  const std::thread::id main = g_main_thread.load();
  return main == std::thread::id{} || main == std::this_thread::get_id();
}

void require_main_thread(const std::source_location& where) {
  if (is_main_thread()) return;
  fatal_error(std::string(where.function_name()) + " runs off the main thread", where);
}

}  // namespace tolvera::platform::linux_backend
