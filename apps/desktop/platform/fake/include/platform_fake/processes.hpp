#pragma once
// A scripted process table: what a test lists is what runs.

#include <map>
#include <string>

#include "platform/processes.hpp"
#include "platform/sync.hpp"

namespace tolvera::platform::fake {

class FakeProcesses final : public Processes {
 public:
  struct Entry {
    std::string path;
    uint32_t parent = 0;
    bool running = true;
  };

  void add(uint32_t pid, std::string path, uint32_t parent = 0);
  void set_running(uint32_t pid, bool running);
  void set_self(uint32_t pid);
  void set_build_number(uint32_t build);

  uint32_t self_pid() const override;
  std::string image_path(uint32_t pid) const override;
  bool running(uint32_t pid) const override;
  std::vector<ProcessEntry> snapshot() const override;
  // Ends when the test marks the process not running; the watch must not outlive the table.
  std::expected<std::unique_ptr<ProcessWatch>, std::string> watch(uint32_t pid) const override;
  uint32_t windows_build_number() const override;

 private:
  mutable Mutex mutex_;
  std::map<uint32_t, Entry> entries_ TOLVERA_GUARDED_BY(mutex_);
  uint32_t self_ TOLVERA_GUARDED_BY(mutex_) = 1;
  uint32_t build_ TOLVERA_GUARDED_BY(mutex_) = 0;
};

}  // namespace tolvera::platform::fake
