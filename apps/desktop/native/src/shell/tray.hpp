#pragma once
// The tray icon and its menu. Until the tray lands, only its managed state exists.

#include <mutex>
#include <optional>

namespace tolvera {

struct TrayState {};

// Managed state: the tray, built by the setup hook; none before.
struct Tray {
  std::mutex mutex;
  std::optional<TrayState> state;
};

}  // namespace tolvera
