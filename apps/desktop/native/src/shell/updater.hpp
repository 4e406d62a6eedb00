#pragma once
// The updater. Until update checks land, only its managed state exists.

#include <mutex>
#include <optional>
#include <string>

namespace tolvera {

struct PendingUpdateInfo {
  std::string version;
};

// The update found by the last check, kept for its installation; none at start.
struct PendingUpdate {
  std::mutex mutex;
  std::optional<PendingUpdateInfo> update;
};

}  // namespace tolvera
