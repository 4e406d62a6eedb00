#include "platform/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

namespace tolvera {
namespace {

constexpr size_t kRawNameSize = 64;

thread_local std::string t_name;
thread_local char t_raw_name[kRawNameSize] = {0};

struct Start {
  std::string name;
  std::function<void()> body;
};

bool is_main_thread() {
  return ::syscall(SYS_gettid) == ::getpid();
}

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_name = start->name;
  size_t n = std::min(start->name.size(), kRawNameSize - 1);
  std::memcpy(t_raw_name, start->name.data(), n);
  t_raw_name[n] = '\0';
  std::string system_name = start->name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), system_name.c_str());

  // A stack of its own for the fatal-signal handler, so a stack overflow is still recorded.
  stack_t alt{};
  alt.ss_size = 64 * 1024;
  // Mapped rather than allocated: only the kernel holds it, and a thread still running when
  // the process exits must not look to leak checkers as if it lost heap memory.
  alt.ss_sp = ::mmap(nullptr, alt.ss_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (alt.ss_sp == MAP_FAILED) alt.ss_sp = nullptr;
  if (alt.ss_sp != nullptr && ::sigaltstack(&alt, nullptr) != 0) {
    ::munmap(alt.ss_sp, alt.ss_size);
    alt.ss_sp = nullptr;
  }

  // No try/catch here: an exception that escapes reaches std::terminate with the thrower's
  // stack intact, which is what the fatal-error record shows.
  std::function<void()> body = std::move(start->body);
  start.reset();
  body();

  if (alt.ss_sp != nullptr) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(alt.ss_sp, alt.ss_size);
  }
  return nullptr;
}

}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) detach();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable_) detach();
}

void NamedThread::join() {
  if (!joinable_) return;
  ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
  joinable_ = false;
}

void NamedThread::detach() {
  if (!joinable_) return;
  ::pthread_detach(static_cast<pthread_t>(handle_));
  joinable_ = false;
}

std::expected<NamedThread, std::string> spawn_named_thread(std::string name,
                                                           std::function<void()> body,
                                                           ThreadOptions options) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (options.stack_size != 0) {
    int err = ::pthread_attr_setstacksize(&attr, options.stack_size);
    if (err != 0) {
      ::pthread_attr_destroy(&attr);
      return std::unexpected(std::string(std::strerror(err)));
    }
  }
  auto* start = new Start{std::move(name), std::move(body)};
  NamedThread thread;
  pthread_t id{};
  int err = ::pthread_create(&id, &attr, &trampoline, start);
  ::pthread_attr_destroy(&attr);
  if (err != 0) {
    delete start;
    return std::unexpected(std::string(std::strerror(err)));
  }
  thread.handle_ = static_cast<std::uintptr_t>(id);
  thread.joinable_ = true;
  return thread;
}

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  return is_main_thread() ? "main" : "?";
}

void current_thread_name_raw(char* out, size_t size) {
  if (size == 0) return;
  const char* name = t_raw_name[0] != '\0' ? t_raw_name : (is_main_thread() ? "main" : "?");
  size_t n = 0;
  while (name[n] != '\0' && n + 1 < size) {
    out[n] = name[n];
    ++n;
  }
  out[n] = '\0';
}

}  // namespace tolvera
