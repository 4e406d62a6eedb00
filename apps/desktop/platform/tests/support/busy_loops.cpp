#include "support/busy_loops.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvera::test {

BusyLoops::BusyLoops(long count) {
  for (long i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only this thread lives on in the child; it touches nothing the parent's threads hold.
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    }
    if (pid > 0) pids_.push_back(pid);
  }
}

BusyLoops::~BusyLoops() {
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
}

}  // namespace tolvera::test
