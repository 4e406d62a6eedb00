#pragma once
// Faults caught on threads that the platform runs for the product (the audio callbacks):
// the exception is contained so that the thread goes on, and the fault is reported the way
// the product's own threads report a fatal one, as a "PANIC on thread <name>: <description>"
// record. The application installs its reporter at start (it adds the stack trace); without
// one the record goes to the log facade as it is.
//
// Any thread; the reporter is read atomically.

#include <string>
#include <string_view>

namespace tolvera::platform {

using FaultReporter = void (*)(std::string_view thread, std::string_view description);
void set_fault_reporter(FaultReporter reporter);

void report_fault(std::string_view thread, std::string_view description);

// "uncaught <type>: <what>" for the exception being handled; only inside a catch block.
std::string current_exception_text();

}  // namespace tolvera::platform
