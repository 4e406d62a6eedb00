#pragma once
// The translation engine. Until the engine lands, only its managed state exists.

#include <mutex>

namespace tolvera {

// Managed state of the translation engine: the engine record, created on first use.
struct EngSlot {
  std::mutex mutex;
};

}  // namespace tolvera
