#include "platform/log.hpp"

#include <cstdio>

#include "platform/sync.hpp"

namespace tolvera::log {
namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

// The sink runs under its lock so records from several threads never interleave; sinks must
// therefore not log themselves.
struct SinkSlot {
  Mutex mutex;
  Sink sink TOLVERA_GUARDED_BY(mutex);
};

SinkSlot& sink_slot() {
  static SinkSlot slot;
  return slot;
}

void default_sink(const Record& r) {
  std::string line = fmt::format("[{:<5} {}] {}\n", level_name(r.level), r.target, r.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(ascii_lower(c));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<int>(level));
}
Level max_level() {
  return static_cast<Level>(g_max_level.load(std::memory_order_relaxed));
}

Sink set_sink(Sink sink) {
  SinkSlot& slot = sink_slot();
  MutexLock lock(slot.mutex);
  Sink previous = std::move(slot.sink);
  slot.sink = std::move(sink);
  return previous;
}

void write(Level level, std::string_view target, std::string_view message) {
  Record record{level, target, message};
  SinkSlot& slot = sink_slot();
  MutexLock lock(slot.mutex);
  if (slot.sink) {
    slot.sink(record);
  } else {
    default_sink(record);
  }
}

}  // namespace tolvera::log
