#pragma once
// Child processes that spin until the object goes away: load for benchmarks and soak runs
// that must hold on a busy machine.

#include <sys/types.h>

#include <vector>

namespace tolvera::test {

class BusyLoops {
 public:
  explicit BusyLoops(long count);
  ~BusyLoops();  // kills and reaps them
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace tolvera::test
