#include "platform/fatal_signal.hpp"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "private_file.hpp"

namespace tolvera::platform {
namespace {

// Only async-signal-safe calls below.

const char* g_target = "";
std::atomic<bool>* g_reported = nullptr;
std::atomic<int> g_log_handle{-1};

size_t put_text(char* buf, size_t at, size_t cap, const char* text) {
  while (*text != '\0' && at < cap) buf[at++] = *text++;
  return at;
}

size_t put_digits(char* buf, size_t at, size_t cap, long value, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  while (n < width) tmp[n++] = '0';
  while (n > 0 && at < cap) buf[at++] = tmp[--n];
  return at;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long z, long& y, long& m, long& d) {
  z += 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  int saved_errno = errno;
  if (!g_reported->exchange(true) && log::max_level() != log::Level::Off) {
    char buf[512];
    size_t cap = sizeof buf, at = 0;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    long secs = ts.tv_sec, y, mo, d;
    civil_from_days(secs / 86400, y, mo, d);
    long sod = secs % 86400;
    at = put_text(buf, at, cap, "[");
    at = put_digits(buf, at, cap, y, 4);
    at = put_text(buf, at, cap, "-");
    at = put_digits(buf, at, cap, mo, 2);
    at = put_text(buf, at, cap, "-");
    at = put_digits(buf, at, cap, d, 2);
    at = put_text(buf, at, cap, "T");
    at = put_digits(buf, at, cap, sod / 3600, 2);
    at = put_text(buf, at, cap, ":");
    at = put_digits(buf, at, cap, (sod / 60) % 60, 2);
    at = put_text(buf, at, cap, ":");
    at = put_digits(buf, at, cap, sod % 60, 2);
    at = put_text(buf, at, cap, "Z ERROR ");
    at = put_text(buf, at, cap, g_target);
    at = put_text(buf, at, cap, "] PANIC on thread ");
    char name[64];
    current_thread_name_raw(name, sizeof name);
    at = put_text(buf, at, cap, name);
    at = put_text(buf, at, cap, ": panicked at fatal signal ");
    at = put_text(buf, at, cap, signal_name(sig));
    at = put_text(buf, at, cap, "\n");
    void* frames[64];
    int count = ::backtrace(frames, 64);
    int fds[2] = {g_log_handle.load(), STDERR_FILENO};
    for (int fd : fds) {
      if (fd < 0) continue;
      (void)detail::write_all(fd, std::string_view(buf, at));
      for (int i = 0; i < count; ++i) {
        (void)detail::write_all(fd, "    ");
        ::backtrace_symbols_fd(&frames[i], 1, fd);
      }
    }
  }
  errno = saved_errno;
  // The handler was reset on entry: the default action (core dump) follows.
  ::raise(sig);
}

alignas(16) char g_main_alt_stack[64 * 1024];

}  // namespace

void install_fatal_signal_handlers(const char* target, std::atomic<bool>& reported) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  g_target = target;
  g_reported = &reported;
  stack_t alt{};
  alt.ss_sp = g_main_alt_stack;
  alt.ss_size = sizeof g_main_alt_stack;
  ::sigaltstack(&alt, nullptr);
  // backtrace() loads its unwinder on first use, which is not safe inside a handler.
  void* warm[2];
  (void)::backtrace(warm, 2);
  struct sigaction sa {};
  sa.sa_sigaction = &on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void set_fatal_signal_log_handle(int handle) {
  g_log_handle.store(handle);
}

}  // namespace tolvera::platform
