#pragma once
// The values the pages set for the current run (server address, account token, voice) and
// the managed state that holds them. Never saved; the start pipeline copies them under the
// lock into the run's own settings.

#include <string>
#include <utility>

#include "base/sync.hpp"

namespace tolvera {

struct RuntimeOverride {
  std::string server_url;
  std::string token;
  std::string voice_id;
  std::string user_email;
  bool signed_in = false;
};

// Managed state. Any thread; the lock is held only for a copy or a store.
class Runtime {
 public:
  RuntimeOverride copy() const {
    return value_.with([](const RuntimeOverride& v) { return v; });
  }
  void set(RuntimeOverride v) {
    value_.with([&v](RuntimeOverride& held) { held = std::move(v); });
  }

 private:
  Guarded<RuntimeOverride> value_;
};

}  // namespace tolvera
