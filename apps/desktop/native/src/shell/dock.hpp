#pragma once
// Docking of the island onto other windows.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvera {

struct DockTarget {
  std::string label;
};

// Managed state of the docking loop.
struct DockSlot {
  std::mutex mutex;
  std::vector<std::string> released;
  std::optional<DockTarget> target;
  std::optional<DockTarget> candidate;
  bool released_flag = false;
  std::optional<std::string> last_docked;
};

}  // namespace tolvera
