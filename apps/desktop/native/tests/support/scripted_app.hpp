#pragma once
// What the scripted application handles of the shell tests (FakeDesktop, ShellApp) share: the
// fake services, built before the handle that takes them, and the ordered log of the calls
// made to the handle.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "platform_fake/fake_services.hpp"

namespace tolvera::test {

// A base listed before the handle's own, so the services exist when the handle takes them.
struct ScriptedServices {
  explicit ScriptedServices(const std::filesystem::path& root) : fake_(root) {}
  platform::fake::FakeServices fake_;
};

// Calls in the order they were made. Any thread.
class CallLog {
 public:
  void add(std::string call) {
    MutexLock lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    MutexLock lock(mutex_);
    return calls_;
  }
  void clear() {
    MutexLock lock(mutex_);
    calls_.clear();
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::string> calls_ TOLVERA_GUARDED_BY(mutex_);
};

}  // namespace tolvera::test
