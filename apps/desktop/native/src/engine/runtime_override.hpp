#pragma once
// The values the pages set for the current run (server address, account token, voice) and
// the managed state that holds them. Never saved; the start pipeline copies them under the
// lock into the run's own settings.

#include <mutex>
#include <string>

namespace tolvera {

struct RuntimeOverride {
  std::string server_url;
  std::string token;
  std::string voice_id;
  std::string user_email;
  bool signed_in = false;
};

// Managed state. Any thread; the lock is held only for a copy or a store.
struct Runtime {
  std::mutex mutex;
  RuntimeOverride value;

  RuntimeOverride copy() {
    std::lock_guard lock(mutex);
    return value;
  }
};

}  // namespace tolvera
