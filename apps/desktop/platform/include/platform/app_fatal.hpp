#pragma once
// Fatal errors of the application framework: a programming error or a failed start.

#include <source_location>
#include <string_view>

namespace tolvera::platform {

// Reports a fatal error (a programming error or a failed start) and ends the process with
// abort(). The reporter installed by the application writes the log record first; without
// one the message goes to standard error.
using FatalReporter = void (*)(std::string_view message, const std::source_location& where);
void set_fatal_reporter(FatalReporter reporter);
[[noreturn]] void fatal_error(std::string_view message,
                              const std::source_location& where = std::source_location::current());

}  // namespace tolvera::platform
