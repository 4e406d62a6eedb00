#pragma once
// The updater. Until update checks land, only its managed state exists.

#include <optional>
#include <string>

#include "base/sync.hpp"

namespace tolvera {

struct PendingUpdateInfo {
  std::string version;
};

// The update found by the last check, kept for its installation; none at start.
struct PendingUpdate {
  Mutex mutex;
  std::optional<PendingUpdateInfo> update TOLVERA_GUARDED_BY(mutex);
};

}  // namespace tolvera
