#include "platform_fake/processes.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace tolvera::platform::fake {
namespace {

class FakeWatch final : public ProcessWatch {
 public:
  FakeWatch(const FakeProcesses& table, uint32_t pid) : table_(table), pid_(pid) {}
  bool exited() override { return !table_.running(pid_); }

 private:
  const FakeProcesses& table_;
  uint32_t pid_;
};

}  // namespace

void FakeProcesses::add(uint32_t pid, std::string path, uint32_t parent) {
  MutexLock lock(mutex_);
  entries_[pid] = Entry{std::move(path), parent, true};
}

void FakeProcesses::set_running(uint32_t pid, bool running) {
  MutexLock lock(mutex_);
  entries_[pid].running = running;
}

void FakeProcesses::set_self(uint32_t pid) {
  MutexLock lock(mutex_);
  self_ = pid;
}

void FakeProcesses::set_build_number(uint32_t build) {
  MutexLock lock(mutex_);
  build_ = build;
}

uint32_t FakeProcesses::self_pid() const {
  MutexLock lock(mutex_);
  return self_;
}

std::string FakeProcesses::image_path(uint32_t pid) const {
  MutexLock lock(mutex_);
  auto it = entries_.find(pid);
  return it == entries_.end() ? std::string() : it->second.path;
}

bool FakeProcesses::running(uint32_t pid) const {
  MutexLock lock(mutex_);
  auto it = entries_.find(pid);
  return pid != 0 && it != entries_.end() && it->second.running;
}

std::vector<ProcessEntry> FakeProcesses::snapshot() const {
  MutexLock lock(mutex_);
  std::vector<ProcessEntry> out;
  for (const auto& [pid, e] : entries_) {
    if (!e.running) continue;
    std::string name = std::filesystem::path(e.path).filename().string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.push_back({pid, e.parent, std::move(name)});
  }
  return out;
}

std::expected<std::unique_ptr<ProcessWatch>, std::string> FakeProcesses::watch(uint32_t pid) const {
  if (!running(pid)) return std::unexpected(std::string("no such process"));
  return std::make_unique<FakeWatch>(*this, pid);
}

uint32_t FakeProcesses::windows_build_number() const {
  MutexLock lock(mutex_);
  return build_;
}

}  // namespace tolvera::platform::fake
