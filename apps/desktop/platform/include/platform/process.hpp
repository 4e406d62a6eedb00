#pragma once
// Other processes as the application sees them: its own id, and watching one process end.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tolvera::platform {

uint32_t current_process_id();

// A watch on one running process, held open so the id cannot be taken by a new process
// while it is watched.
class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  // Whether the process has ended. Never waits.
  virtual bool exited() = 0;
};

// An error when the process does not exist or cannot be watched.
std::expected<std::unique_ptr<ProcessWatch>, std::string> watch_process(uint32_t pid);

}  // namespace tolvera::platform
