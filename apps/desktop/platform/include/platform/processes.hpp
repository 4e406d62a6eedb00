#pragma once
// The running processes as the application sees them: executable paths, liveness, the
// parent tree, watching one process end, and the system facts that only some systems have.
//
// Thread contract: every member may be called from any thread; nothing is cached but the
// build number.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tolvera::platform {

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent = 0;    // 0 when unknown
  std::string imageName;  // lower-cased file name of the executable, "" when unreadable
};

// A watch on one running process, held open so the id cannot be taken by a new process
// while it is watched.
class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  // Whether the process has ended. Never waits.
  virtual bool exited() = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  virtual uint32_t self_pid() const = 0;
  // Full path of the process's executable; "" for pid 0 or when unreadable.
  virtual std::string image_path(uint32_t pid) const = 0;
  // False for pid 0, a process that ended, or one that is only waiting to be reaped.
  virtual bool running(uint32_t pid) const = 0;
  virtual std::vector<ProcessEntry> snapshot() const = 0;
  // An error when the process does not exist or cannot be watched.
  virtual std::expected<std::unique_ptr<ProcessWatch>, std::string> watch(uint32_t pid) const = 0;
  // The Windows build number (per-process capture needs 19041 or later); 0 on systems
  // that have none, which turns those paths off.
  virtual uint32_t windows_build_number() const = 0;
};

}  // namespace tolvera::platform
