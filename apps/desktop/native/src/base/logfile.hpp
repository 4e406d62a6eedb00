#pragma once
// The output side of the log facade: the rotating log file, the copy of every record on
// standard error, the level filter from the environment, and the fatal-error records
// ("PANIC on thread <name>: ...") for uncaught exceptions, std::terminate and fatal signals.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace tolvera::platform {
class Environment;
}

namespace tolvera {

inline constexpr std::string_view kLogfileTarget = "tolvera_translate_lib::logfile";
inline constexpr uint64_t kLogSizeLimit = 0x500000;
inline constexpr std::string_view kLogFileName = "tolvera.log";
inline constexpr std::string_view kOldLogFileName = "tolvera.1.log";
// Level filter ("info" when unset) and colour choice ("always", "never", "auto").
inline constexpr std::string_view kLogFilterVariable = "TOLVERA_LOG";
inline constexpr std::string_view kLogStyleVariable = "TOLVERA_LOG_STYLE";
// "0" leaves stack traces out of fatal-error records (read at set-up).
inline constexpr std::string_view kBacktraceVariable = "TOLVERA_BACKTRACE";
// After a failed reopen the sink tries the file again this long after.
inline constexpr std::chrono::seconds kLogReopenRetry{60};

// The log folder: the local data folder's "logs". None when there is no data folder.
std::optional<std::filesystem::path> log_folder(const platform::Environment& env);

// Moves a "tolvera.log" larger than `limit` to "tolvera.1.log", replacing that one, unless
// another process has just done so. Failures leave the files as they are.
void rotate_log_file(const std::filesystem::path& folder, uint64_t limit);

// "[2026-03-01T09:30:05Z INFO  target] message\n"; line breaks in the message continue
// indented by four blanks, its other control characters (NUL included) appear as "\u{..}".
std::string format_log_record(log::Level level, std::string_view target, std::string_view message,
                              std::chrono::system_clock::time_point time, bool colour = false);

// The filter directives: "level", "target prefix" (all levels) or "target=level", comma
// separated, optionally followed by "/text" that messages must contain.
class LogFilter {
 public:
  // Malformed directives are skipped, each with a line in `warnings`.
  static LogFilter parse(std::string_view spec, std::vector<std::string>* warnings = nullptr);
  log::Level max_level() const { return max_level_; }
  bool allows(log::Level level, std::string_view target, std::string_view message) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    log::Level level;
  };
  std::vector<Directive> directives_;
  log::Level max_level_ = log::Level::Off;
  std::optional<std::string> pattern_;
};

// The file side of the output. Every record goes to standard error and, while a file is
// open, to "tolvera.log" in one appending write; once the file passes the limit, the next
// record starts a fresh generation. Several processes may share the file: each follows a
// rotation made by another. A file that cannot be reopened is tried again after
// kLogReopenRetry.
class LogSink {
 public:
  // None when "tolvera.log" cannot be opened for appending.
  static std::unique_ptr<LogSink> open(std::filesystem::path folder, uint64_t limit,
                                       platform::Clock& clock);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Always reports the whole buffer as written.
  size_t write(std::string_view bytes);
  // Serves the first non-empty piece only and reports its length.
  size_t write_vectored(std::span<const std::string_view> pieces);
  void flush();

  bool has_file() const { return file_.has_value(); }
  // The open file's handle, -1 without a file.
  int native_handle() const { return file_ ? file_->native_handle() : -1; }
  uint64_t written() const { return written_; }
  std::filesystem::path file_path() const { return folder_ / kLogFileName; }

 private:
  LogSink(std::filesystem::path folder, uint64_t limit, platform::Clock& clock,
          std::optional<platform::AppendFile> file);
  void reopen(bool rotate);
  void follow_file();

  std::filesystem::path folder_;
  uint64_t limit_;
  platform::Clock& clock_;
  std::optional<platform::AppendFile> file_;
  uint64_t written_ = 0;
  std::optional<platform::Clock::TimePoint> retry_at_;
};

struct LogSetup {
  std::optional<std::filesystem::path> file;  // none: standard error only
};

// The first step of the application start: filter and log folder from `env`, rotation, sink,
// the process-wide logger (a second install is dropped silently), the first line, and the
// fatal-error handlers. `env` is only read during the call.
LogSetup setup_logging(const platform::Environment& env);

// Installs the fatal-error handlers (std::terminate, fatal signals, the framework's fatal
// path, faults contained on the platform's threads), keeping the previous terminate handler to
// chain to. Idempotent.
void install_panic_hook();

// Writes the fatal-error record "PANIC on thread <thread>: <description>\n<trace>" under the
// logfile target, unless logging is off, and flushes.
void panic_hook(std::string_view thread, std::string_view description);

}  // namespace tolvera
