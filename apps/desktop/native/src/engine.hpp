#pragma once
// The translation engine. So far only its managed state and the take verdict exist.

#include <mutex>

#include "audio/quality.hpp"  // IWYU pragma: export

namespace tolvera {

// Managed state of the translation engine: the engine record, created on first use.
struct EngSlot {
  std::mutex mutex;
};

}  // namespace tolvera
