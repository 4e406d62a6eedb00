#pragma once
// Fatal signals (segmentation fault, bus error, illegal instruction, arithmetic fault,
// abort): one "[<UTC time>Z ERROR <target>] PANIC on thread <name>: panicked at fatal signal
// <SIG>" record with the raw stack goes to standard error and to the log file, then the
// default action (a core dump) follows. The handler runs async-signal-safe code only.

#include <atomic>

namespace tolvera::platform {

// `target` must outlive the process (a literal). `reported` is the caller's flag that a
// fatal-error record was written: the handler writes none when it is already set, and sets
// it. Installs once per process; later calls change nothing.
void install_fatal_signal_handlers(const char* target, std::atomic<bool>& reported);

// The log file's handle the record also goes to (AppendFile::native_handle), -1 for none.
void set_fatal_signal_log_handle(int handle);

}  // namespace tolvera::platform
