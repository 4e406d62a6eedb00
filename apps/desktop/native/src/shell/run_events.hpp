#pragma once
// Exit rules: the application lives in the tray and ends only through a quit path.

#include <atomic>
#include <vector>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"
#include "platform/thread.hpp"

namespace tolvera {

// Set by the quit paths before they ask the framework to exit; never cleared.
extern std::atomic<bool> quitting_flag;

// Run-event callback of the event loop: an exit request passes when it carries a code or
// the user is quitting, and is prevented otherwise.
void on_run_event(platform::App& app, platform::RunEvent& event);

// Managed state: the application's loops that run for the whole process ("vq-dock",
// "bar-hit"). They read `stopping()` at every step; the exit stops and joins them.
// Any thread; the lock guards only the list of threads.
class ShellLoops {
 public:
  bool stopping() const { return stopping_.load(); }
  // A loop thread to join at exit (joined at once when the exit already joined the others).
  void add(NamedThread thread);
  // Sets the stop, wakes the loops' waits on the windows and joins every loop.
  void stop_and_join(platform::App& app);

 private:
  std::atomic<bool> stopping_{false};
  Mutex mutex_;
  std::vector<NamedThread> threads_ TOLVERA_GUARDED_BY(mutex_);
};

// After the event loop ended with an exit: lets the run the exit stopped say goodbye (bounded),
// stops the application's loops and joins the asynchronous runtime, so that no thread still
// touches shared state while the process ends.
void finish_exit(platform::App& app);

}  // namespace tolvera
