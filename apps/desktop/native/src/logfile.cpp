#include "logfile.hpp"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <typeinfo>

#if defined(TOLVERA_HAVE_LIBBACKTRACE) && __has_include(<backtrace.h>)
#define BOOST_STACKTRACE_USE_BACKTRACE
#endif
#include <fmt/chrono.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "lib/build_info.hpp"
#include "lib/thread.hpp"
#include "platform/app_framework.hpp"
#include "platform/env.hpp"
#include "platform/fault.hpp"
#include "platform/paths.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

// ---- Plain output helpers ----

bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Standard error may be closed or gone; a record that cannot reach it is lost there only.
void write_stderr(std::string_view bytes) {
  (void)write_all_fd(STDERR_FILENO, bytes);
}

// O_APPEND makes each write land whole at the end of the file, whatever other processes
// (a second start, a command-line mode) write to it meanwhile.
int open_log_file(const fs::path& path, uint64_t* size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  *size = (::fstat(fd, &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
  return fd;
}

std::string_view padded_level(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "ERROR";
    case log::Level::Warn:
      return "WARN ";
    case log::Level::Info:
      return "INFO ";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Trace:
      return "TRACE";
    case log::Level::Off:
      break;
  }
  return "OFF  ";
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "\x1b[31m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Info:
      return "\x1b[32m";
    case log::Level::Debug:
      return "\x1b[34m";
    case log::Level::Trace:
      return "\x1b[36m";
    case log::Level::Off:
      break;
  }
  return "";
}

// ---- The installed logger ----

struct Output {
  // The record times; the logger is the process's, like standard error, so it owns a real
  // clock rather than borrowing one from a bundle that may go away first.
  std::shared_ptr<platform::Clock> clock = platform::make_system_clock();
  LogFilter filter;
  bool colour = false;
  std::unique_ptr<LogSink> sink;
};

std::mutex g_install_mutex;
Output* g_output = nullptr;  // lives until the process ends
// The open log file, for the fatal-signal handler, which cannot take locks.
std::atomic<int> g_signal_log_fd{-1};

void output_record(Output& out, const log::Record& r) {
  if (!out.filter.allows(r.level, r.target, r.message)) return;
  std::string line =
      format_log_record(r.level, r.target, r.message, out.clock->wall_now(), out.colour);
  if (out.sink) {
    out.sink->write(line);
  } else {
    write_stderr(line);
  }
}

// ---- Fatal errors ----

std::atomic<bool> g_panic_reported{false};
std::atomic<bool> g_hook_installed{false};
std::terminate_handler g_previous_terminate = nullptr;

bool backtrace_enabled() {
  auto v = platform::env_var(kBacktraceVariable);
  return !(v && *v == "0");
}

std::string trace_text(const boost::stacktrace::stacktrace& st) {
  if (!backtrace_enabled()) return "disabled backtrace (" + std::string(kBacktraceVariable) + "=0)";
  std::string text = boost::stacktrace::to_string(st);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The thrower: the first frame past the terminate handler and the C++ runtime's own frames
// (which carry no source location) that has one.
std::string throw_site(const boost::stacktrace::stacktrace& st) {
  size_t i = 0;
  while (i < st.size() && st[i].name().find("on_terminate") == std::string::npos) ++i;
  for (++i; i < st.size(); ++i) {
    std::string file = st[i].source_file();
    if (!file.empty()) return fmt::format("{}:{}", file, st[i].source_line());
  }
  return "<unknown>";
}

void report(std::string_view thread, std::string_view description, std::string_view trace) {
  if (log::max_level() == log::Level::Off) return;
  log::write(log::Level::Error, kLogfileTarget,
             fmt::format("PANIC on thread {}: {}\n{}", thread, description, trace));
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  thread_local bool entered_here = false;
  if (entered_here) {
    // Terminated again while recording: straight to the default handling.
  } else if (entered.exchange(true)) {
    // Another thread is writing its record; ending the process now would lose it (and the
    // abort would be recorded in its place).
    entered_here = true;
    for (int i = 0; i < 1000 && !g_panic_reported.load(); ++i) {
      timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  } else {
    entered_here = true;
    std::string message;
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message =
            fmt::format("uncaught {}: {}", boost::core::demangle(typeid(ex).name()), ex.what());
      } catch (...) {
        message = "uncaught exception of an unknown type";
      }
    } else {
      message = "std::terminate called without an active exception";
    }
    boost::stacktrace::stacktrace st;
    std::string description = fmt::format("panicked at {}:\n{}", throw_site(st), message);
    report(current_thread_name(), description, trace_text(st));
    g_panic_reported.store(true);
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void on_fatal_error(std::string_view message, const std::source_location& where) {
  std::string thread = current_thread_name();
  std::string description = fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(),
                                        where.line(), where.column(), message);
  boost::stacktrace::stacktrace st;
  report(thread, description, trace_text(st));
  g_panic_reported.store(true);
  // The default report, which goes to standard error whether or not logging is on.
  write_stderr(fmt::format("thread '{}' {}\n", thread, description));
}

// -- Fatal signals: only async-signal-safe calls below. --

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
  if (!g_panic_reported.exchange(true) && log::max_level() != log::Level::Off) {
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
    at = put_text(buf, at, cap, "Z ERROR tolvera_translate_lib::logfile] PANIC on thread ");
    char name[64];
    current_thread_name_raw(name, sizeof name);
    at = put_text(buf, at, cap, name);
    at = put_text(buf, at, cap, ": panicked at fatal signal ");
    at = put_text(buf, at, cap, signal_name(sig));
    at = put_text(buf, at, cap, "\n");
    void* frames[64];
    int count = ::backtrace(frames, 64);
    int fds[2] = {g_signal_log_fd.load(), STDERR_FILENO};
    for (int fd : fds) {
      if (fd < 0) continue;
      (void)write_all_fd(fd, std::string_view(buf, at));
      for (int i = 0; i < count; ++i) {
        (void)write_all_fd(fd, "    ");
        ::backtrace_symbols_fd(&frames[i], 1, fd);
      }
    }
  }
  errno = saved_errno;
  // The handler was reset on entry: the default action (core dump) follows.
  ::raise(sig);
}

alignas(16) char g_main_alt_stack[64 * 1024];

void install_signal_handlers() {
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

}  // namespace

// ---- Folder, rotation, record form ----

std::optional<fs::path> log_folder() {
  auto data = platform::data_dir();
  if (!data) return std::nullopt;
  return *data / "logs";
}

void rotate_log_file(const fs::path& folder, uint64_t limit) {
  const fs::path log = folder / kLogFileName;
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  // Processes sharing the log rotate one at a time, and only the file the name still shows:
  // one that another process has just moved must not move again over the generation it
  // made. The rename replaces the old generation in one step.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) == 0 && ::stat(log.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev && S_ISREG(held.st_mode) &&
      static_cast<uint64_t>(held.st_size) > limit) {
    ::rename(log.c_str(), (folder / kOldLogFileName).c_str());
  }
  ::close(fd);
}

std::string format_log_record(log::Level level, std::string_view target, std::string_view message,
                              std::chrono::system_clock::time_point time, bool colour) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::string out = fmt::format("[{:%Y-%m-%dT%H:%M:%S}Z ", fmt::gmtime(t));
  if (colour) {
    out += level_colour(level);
    out += padded_level(level);
    out += "\x1b[0m";
  } else {
    out += padded_level(level);
  }
  out += ' ';
  out += target;
  out += "] ";
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

// ---- Filter ----

LogFilter LogFilter::parse(std::string_view spec, std::vector<std::string>* warnings) {
  auto warn = [&](std::string text) {
    if (warnings != nullptr) warnings->push_back(std::move(text));
  };
  auto trim_ascii = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };

  LogFilter filter;
  std::string_view list = spec;
  if (size_t slash = spec.find('/'); slash != std::string_view::npos) {
    list = spec.substr(0, slash);
    // A plain substring: a regular expression here runs under the log lock for every record,
    // and std::regex recurses per character, overflowing the stack on long messages.
    filter.pattern_ = std::string(spec.substr(slash + 1));
  }
  while (true) {
    size_t comma = list.find(',');
    std::string_view part = trim_ascii(list.substr(0, comma));
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = log::parse_level(part)) {
          filter.directives_.push_back({"", *level});
        } else {
          filter.directives_.push_back({std::string(part), log::Level::Trace});
        }
      } else {
        std::string_view name = trim_ascii(part.substr(0, eq));
        auto level = log::parse_level(trim_ascii(part.substr(eq + 1)));
        if (!level || part.find('=', eq + 1) != std::string_view::npos) {
          warn(fmt::format("invalid logging directive '{}', ignoring it", part));
        } else {
          filter.directives_.push_back({std::string(name), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty()) filter.directives_.push_back({"", log::Level::Info});
  for (const auto& d : filter.directives_)
    if (static_cast<int>(d.level) > static_cast<int>(filter.max_level_))
      filter.max_level_ = d.level;
  return filter;
}

bool LogFilter::allows(log::Level level, std::string_view target, std::string_view message) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size()))
      best = &d;
  }
  if (best == nullptr || static_cast<int>(level) > static_cast<int>(best->level)) return false;
  return !pattern_ || message.find(*pattern_) != std::string_view::npos;
}

// ---- Sink ----

LogSink::LogSink(fs::path folder, uint64_t limit, platform::Clock& clock, int fd, uint64_t written)
    : folder_(std::move(folder)), limit_(limit), clock_(clock), fd_(fd), written_(written) {}

std::unique_ptr<LogSink> LogSink::open(fs::path folder, uint64_t limit, platform::Clock& clock) {
  uint64_t size = 0;
  int fd = open_log_file(folder / kLogFileName, &size);
  if (fd < 0) return nullptr;
  return std::unique_ptr<LogSink>(new LogSink(std::move(folder), limit, clock, fd, size));
}

LogSink::~LogSink() {
  if (fd_ >= 0) ::close(fd_);
}

void LogSink::reopen(bool rotate) {
  if (fd_ >= 0) ::close(fd_);
  if (rotate) rotate_log_file(folder_, limit_);
  uint64_t size = 0;
  fd_ = open_log_file(folder_ / kLogFileName, &size);
  written_ = size;
  if (fd_ >= 0) {
    retry_at_.reset();
  } else {
    retry_at_ = clock_.now() + kLogReopenRetry;
  }
}

// Other processes write the same file and may rotate it: the size that counts is the
// file's, and once the name shows another file the records go there.
void LogSink::follow_file() {
  const fs::path path = folder_ / kLogFileName;
  struct stat held {
  }, named{};
  if (::fstat(fd_, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    reopen(/*rotate=*/false);
    return;
  }
  written_ = static_cast<uint64_t>(held.st_size);
}

size_t LogSink::write(std::string_view bytes) {
  write_stderr(bytes);
  if (fd_ >= 0) {
    follow_file();
  } else if (retry_at_ && clock_.now() >= *retry_at_) {
    reopen(/*rotate=*/false);
  }
  if (fd_ >= 0 && written_ > limit_) reopen(/*rotate=*/true);
  // One write per record: with O_APPEND it cannot interleave with another process's.
  if (fd_ >= 0 && write_all_fd(fd_, bytes)) written_ += bytes.size();
  return bytes.size();
}

size_t LogSink::write_vectored(std::span<const std::string_view> pieces) {
  for (std::string_view piece : pieces)
    if (!piece.empty()) return write(piece);
  return 0;
}

// File writes are not buffered; standard error is not either.
void LogSink::flush() {
  std::fflush(stderr);
}

// ---- Set-up ----

LogSetup setup_logging() {
  return setup_logging(log_folder());
}

void reserve_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

LogSetup setup_logging(std::optional<fs::path> folder) {
  reserve_standard_streams();
  // Standard error may be a pipe whose reader went away; writing to it must fail quietly
  // instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> warnings;
  std::string spec = platform::env_var(kLogFilterVariable).value_or("info");
  auto output = std::make_unique<Output>();
  output->filter = LogFilter::parse(spec, &warnings);
  for (const auto& w : warnings) write_stderr("warning: " + w + "\n");
  output->colour = platform::env_var(kLogStyleVariable) == std::optional<std::string>("always");

  if (folder) {
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (!ec) {
      rotate_log_file(*folder, kLogSizeLimit);
      output->sink = LogSink::open(*folder, kLogSizeLimit, *output->clock);
    }
  }

  LogSetup result;
  {
    std::lock_guard lock(g_install_mutex);
    if (g_output == nullptr) {
      if (output->sink) result.file = output->sink->file_path();
      g_output = output.release();
      Output* out = g_output;
      log::set_max_level(out->filter.max_level());
      if (out->sink) g_signal_log_fd.store(out->sink->native_handle());
      log::set_sink([out](const log::Record& r) {
        output_record(*out, r);
        // Kept current for the signal handler across rotations.
        if (out->sink) g_signal_log_fd.store(out->sink->native_handle());
      });
    }
  }

  log::info(kLogfileTarget, "{} {} start pid={} os={} log={}", kProductName, kAppVersion,
            ::getpid(), "linux", result.file ? result.file->string() : std::string("stderr"));
  install_panic_hook();
  return result;
}

void install_panic_hook() {
  if (g_hook_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(&on_terminate);
  platform::set_fatal_reporter(&on_fatal_error);
  // Faults the platform contains on its own threads (audio callbacks) get the same record.
  platform::set_fault_reporter(&panic_hook);
  install_signal_handlers();
}

void panic_hook(std::string_view thread, std::string_view description) {
  boost::stacktrace::stacktrace st;
  report(thread, description, trace_text(st));
}

}  // namespace tolvera
