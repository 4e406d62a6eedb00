#pragma once
// Docking of the island onto other windows.

#include <optional>
#include <string>
#include <vector>

#include "base/sync.hpp"

namespace tolvera {

struct DockTarget {
  std::string label;
};

// Managed state of the docking loop.
struct DockSlot {
  Mutex mutex;
  std::vector<std::string> released TOLVERA_GUARDED_BY(mutex);
  std::optional<DockTarget> target TOLVERA_GUARDED_BY(mutex);
  std::optional<DockTarget> candidate TOLVERA_GUARDED_BY(mutex);
  bool released_flag TOLVERA_GUARDED_BY(mutex) = false;
  std::optional<std::string> last_docked TOLVERA_GUARDED_BY(mutex);
};

}  // namespace tolvera
