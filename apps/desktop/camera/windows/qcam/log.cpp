#include "log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qcam {

std::atomic<int32_t> g_objectCount{0};

namespace {

constexpr std::string_view kPrefix = "[TolveraCamera] ";
// The line buffer's room: the message ends 510 characters from its start, terminator included,
// leaving the line feed and its terminator inside 512.
constexpr size_t kMessageEnd = 510;

void write_debug_output(std::string_view line) {
  // One locked stream call per line, so lines of several threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

const LogSink& DebugOutput() {
  static const LogSink sink = write_debug_output;
  return sink;
}

std::string FormatLogLine(const char* format, va_list args) {
  char buffer[kMessageEnd];
  std::memcpy(buffer, kPrefix.data(), kPrefix.size());
  int n = std::vsnprintf(buffer + kPrefix.size(), kMessageEnd - kPrefix.size(), format, args);
  size_t length = kPrefix.size();
  if (n > 0) length += std::min<size_t>(static_cast<size_t>(n), kMessageEnd - kPrefix.size() - 1);
  std::string line(buffer, length);
  line.push_back('\n');
  return line;
}

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = FormatLogLine(format, args);
  va_end(args);
  DebugOutput()(line);
}

void LogTo(const LogSink& sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = FormatLogLine(format, args);
  va_end(args);
  if (sink) sink(line);
}

}  // namespace qcam
