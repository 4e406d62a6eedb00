#pragma once
// Sign-in and room links received by the application, queued until the pages take them.

#include <string>
#include <vector>

#include "base/sync.hpp"

namespace tolvera {

struct SalaLink {
  std::string room;
  std::string hear;
  std::string speak;
  bool go = false;
  bool invalid = false;
};

// Managed state: received sign-in links, oldest first.
struct DeepLinks {
  Mutex mutex;
  std::vector<std::string> links TOLVERA_GUARDED_BY(mutex);
};

// Managed state: received room links, oldest first.
struct SalaLinks {
  Mutex mutex;
  std::vector<SalaLink> links TOLVERA_GUARDED_BY(mutex);
};

}  // namespace tolvera
