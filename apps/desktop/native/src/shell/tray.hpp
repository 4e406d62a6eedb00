#pragma once
// The tray icon and its menu. Until the tray lands, only its managed state exists.

#include <optional>

#include "base/sync.hpp"

namespace tolvera {

struct TrayState {};

// Managed state: the tray, built by the setup hook; none before.
struct Tray {
  Mutex mutex;
  std::optional<TrayState> state TOLVERA_GUARDED_BY(mutex);
};

}  // namespace tolvera
