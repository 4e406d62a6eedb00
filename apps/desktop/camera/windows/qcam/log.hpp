#pragma once
// The library's debug log: one line per call, prefixed "[TolveraCamera] ", to the process's
// debugger output (standard error here). No level, no switch, no file.
//
// Failure records: a tested step that fails writes "<method>:<line> <call> -> 0x%08X" and
// returns its HRESULT; QCAM_CHECK does both.
//
// Threads: any; each line is written whole.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/com.hpp"

namespace qcam {

// Live objects of the library plus outstanding server locks; it may be unloaded at 0.
extern std::atomic<int32_t> g_objectCount;

// Where finished lines go. An object that logs holds one, so tests can read its lines.
using LogSink = std::function<void(std::string_view line)>;

// The process's debugger output.
const LogSink& DebugOutput();

// "[TolveraCamera] " + the message, cut to 493 characters, + "\n".
std::string FormatLogLine(const char* format, va_list args);

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogTo(const LogSink& sink, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qcam

// Runs `call`; when it answers a failure, logs the failure record under `where` with the call's
// text and returns it. QCAM_CHECK_AS names the call with a text of its own.
#define QCAM_CHECK_AS(sink, where, text, call)                               \
  do {                                                                       \
    const ::tolvera::com::HRESULT qcam_hr_ = (call);                         \
    if (qcam_hr_ < 0) {                                                      \
      ::qcam::LogTo((sink), "%s:%d %s -> 0x%08X", (where), __LINE__, (text), \
                    static_cast<unsigned>(qcam_hr_));                        \
      return qcam_hr_;                                                       \
    }                                                                        \
  } while (0)
#define QCAM_CHECK_TO(sink, where, call) QCAM_CHECK_AS(sink, where, #call, call)
// The failure record of a method called after its object was shut down.
#define QCAM_SHUTDOWN_RECORD(sink, where) \
  ::qcam::LogTo((sink), "%s:%d %s -> 0x%08X", (where), __LINE__, "CheckShutdown()", 0xC00D3E85u)
