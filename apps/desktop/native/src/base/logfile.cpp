#include "base/logfile.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <typeinfo>

#if defined(TOLVERA_HAVE_LIBBACKTRACE) && __has_include(<backtrace.h>)
#define BOOST_STACKTRACE_USE_BACKTRACE
#endif
#include <fmt/chrono.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "base/build_info.hpp"
#include "base/sync.hpp"
#include "platform/app_framework.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fatal_signal.hpp"
#include "platform/fault.hpp"
#include "platform/thread.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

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

Mutex g_install_mutex;
Output* g_output TOLVERA_GUARDED_BY(g_install_mutex) = nullptr;  // lives until the process ends

void output_record(Output& out, const log::Record& r) {
  if (!out.filter.allows(r.level, r.target, r.message)) return;
  std::string line =
      format_log_record(r.level, r.target, r.message, out.clock->wall_now(), out.colour);
  if (out.sink) {
    out.sink->write(line);
  } else {
    platform::write_stderr(line);
  }
}

// ---- Fatal errors ----

std::atomic<bool> g_panic_reported{false};
std::atomic<bool> g_hook_installed{false};
std::terminate_handler g_previous_terminate = nullptr;
// Set with the logger: the handlers run where no environment can be asked.
std::atomic<bool> g_backtrace_enabled{true};

std::string trace_text(const boost::stacktrace::stacktrace& st) {
  if (!g_backtrace_enabled.load())
    return "disabled backtrace (" + std::string(kBacktraceVariable) + "=0)";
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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  platform::write_stderr(fmt::format("thread '{}' {}\n", thread, description));
}

}  // namespace

// ---- Folder, rotation, record form ----

std::optional<fs::path> log_folder(const platform::Environment& env) {
  auto data = env.data_dir();
  if (!data) return std::nullopt;
  return *data / "logs";
}

void rotate_log_file(const fs::path& folder, uint64_t limit) {
  platform::rotate_if_larger(folder / kLogFileName, folder / kOldLogFileName, limit);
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
    const auto u = static_cast<unsigned char>(c);
    // No text reaches the file as a NUL byte or a terminal control sequence, whoever forgot to
    // escape it.
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
      continue;
    }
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

LogSink::LogSink(fs::path folder, uint64_t limit, platform::Clock& clock,
                 std::optional<platform::AppendFile> file)
    : folder_(std::move(folder)), limit_(limit), clock_(clock), file_(std::move(file)) {
  written_ = file_ ? file_->size() : 0;
}

std::unique_ptr<LogSink> LogSink::open(fs::path folder, uint64_t limit, platform::Clock& clock) {
  auto file = platform::AppendFile::open(folder / kLogFileName);
  if (!file) return nullptr;
  return std::unique_ptr<LogSink>(new LogSink(std::move(folder), limit, clock, std::move(file)));
}

LogSink::~LogSink() = default;

void LogSink::reopen(bool rotate) {
  file_.reset();
  if (rotate) rotate_log_file(folder_, limit_);
  file_ = platform::AppendFile::open(folder_ / kLogFileName);
  written_ = file_ ? file_->size() : 0;
  if (file_) {
    retry_at_.reset();
  } else {
    retry_at_ = clock_.now() + kLogReopenRetry;
  }
}

// Other processes write the same file and may rotate it: the size that counts is the
// file's, and once the name shows another file the records go there.
void LogSink::follow_file() {
  if (!file_->is_named(folder_ / kLogFileName)) {
    reopen(/*rotate=*/false);
    return;
  }
  written_ = file_->size();
}

size_t LogSink::write(std::string_view bytes) {
  platform::write_stderr(bytes);
  if (file_) {
    follow_file();
  } else if (retry_at_ && clock_.now() >= *retry_at_) {
    reopen(/*rotate=*/false);
  }
  if (file_ && written_ > limit_) reopen(/*rotate=*/true);
  // One write per record: appending, it cannot interleave with another process's.
  if (file_ && file_->write(bytes)) written_ += bytes.size();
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

LogSetup setup_logging(const platform::Environment& env) {
  platform::reserve_standard_streams();
  // Standard error may be a pipe whose reader went away; writing to it must fail quietly
  // instead of ending the process.
  platform::ignore_broken_pipe();
  std::vector<std::string> warnings;
  std::string spec = env.var(kLogFilterVariable).value_or("info");
  auto output = std::make_unique<Output>();
  output->filter = LogFilter::parse(spec, &warnings);
  for (const auto& w : warnings) platform::write_stderr("warning: " + w + "\n");
  output->colour = env.var(kLogStyleVariable) == std::optional<std::string>("always");
  const bool backtrace = env.var(kBacktraceVariable) != std::optional<std::string>("0");

  if (auto folder = log_folder(env)) {
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (!ec) {
      rotate_log_file(*folder, kLogSizeLimit);
      output->sink = LogSink::open(*folder, kLogSizeLimit, *output->clock);
    }
  }

  LogSetup result;
  {
    MutexLock lock(g_install_mutex);
    if (g_output == nullptr) {
      g_backtrace_enabled.store(backtrace);
      if (output->sink) result.file = output->sink->file_path();
      g_output = output.release();
      Output* out = g_output;
      log::set_max_level(out->filter.max_level());
      if (out->sink) platform::set_fatal_signal_log_handle(out->sink->native_handle());
      log::set_sink([out](const log::Record& r) {
        output_record(*out, r);
        // Kept current for the signal handler across rotations.
        if (out->sink) platform::set_fatal_signal_log_handle(out->sink->native_handle());
      });
    }
  }

  log::info(kLogfileTarget, "{} {} start pid={} os={} log={}", kProductName, kAppVersion,
            platform::process_id(), "linux",
            result.file ? result.file->string() : std::string("stderr"));
  install_panic_hook();
  return result;
}

void install_panic_hook() {
  if (g_hook_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(&on_terminate);
  platform::set_fatal_reporter(&on_fatal_error);
  // Faults the platform contains on its own threads (audio callbacks) get the same record.
  platform::set_fault_reporter(&panic_hook);
  platform::install_fatal_signal_handlers("tolvera_translate_lib::logfile", g_panic_reported);
}

void panic_hook(std::string_view thread, std::string_view description) {
  boost::stacktrace::stacktrace st;
  report(thread, description, trace_text(st));
}

}  // namespace tolvera
