#pragma once
// GTK and WebKitGTK may be used only from the thread that runs the main loop. The backend
// records that thread where it sets the loop up; the calls that touch GTK directly check it
// in debug builds and in builds made with TOLVERA_MAIN_THREAD_CHECKS (the instrumented one),
// so a call from a wrong thread fails loudly at the call instead of corrupting GTK's state
// later. Calls documented to hop to the main thread themselves stay callable from anywhere
// and are not checked.

#include <source_location>

namespace tolvera::platform::linux_backend {

// Records the calling thread as the main thread (the latest loop set up wins).
void mark_main_thread();
// True on the recorded thread, and on every thread while none is recorded yet.
bool is_main_thread();
// Ends the process with a fatal error naming `where` when called off the main thread.
void require_main_thread(const std::source_location& where = std::source_location::current());

// The checking builds' check: require_main_thread() there, nothing in other release builds.
inline void debug_require_main_thread(
    [[maybe_unused]] const std::source_location& where = std::source_location::current()) {
#if !defined(NDEBUG) || defined(TOLVERA_MAIN_THREAD_CHECKS)
  require_main_thread(where);
#endif
}

}  // namespace tolvera::platform::linux_backend
