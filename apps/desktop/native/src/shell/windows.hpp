#pragma once
// Window state of the shell.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/sync.hpp"

namespace tolvera {

// The user's last move of the island window "main".
struct BarMoveRecord {
  std::chrono::steady_clock::time_point burst_start;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
};

// Managed state: none until the user first moves the island.
struct BarMove {
  Mutex mutex;
  std::optional<BarMoveRecord> last TOLVERA_GUARDED_BY(mutex);
};

}  // namespace tolvera
