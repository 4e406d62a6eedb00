#pragma once
// The product's one levelled log facade. Every module logs under its own target,
// "tolvera_translate_lib::<module path>"; where records end up (the rotating log file,
// standard error, a test's capture) is decided by the installed sink.

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvera::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Text of a level as it appears in the log ("ERROR", "WARN", "INFO", "DEBUG", "TRACE").
std::string_view level_name(Level level);

// Parses a filter text such as "warn" or "debug" (case-insensitive; "off" silences all).
// Unknown text gives no value.
std::optional<Level> parse_level(std::string_view text);

// Records above this level are dropped before formatting.
void set_max_level(Level level);
Level max_level();

// Installs the sink; an empty sink restores the default one (standard error).
// Returns the previous sink so scoped users can put it back.
Sink set_sink(Sink sink);

// Hands one record to the sink (no level check; callers use the helpers below).
void write(Level level, std::string_view target, std::string_view message);

inline bool enabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(max_level());
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tolvera::log
