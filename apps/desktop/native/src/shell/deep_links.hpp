#pragma once
// Sign-in and room links received by the application, queued until the pages take them.

#include <mutex>
#include <string>
#include <vector>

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
  std::mutex mutex;
  std::vector<std::string> links;
};

// Managed state: received room links, oldest first.
struct SalaLinks {
  std::mutex mutex;
  std::vector<SalaLink> links;
};

}  // namespace tolvera
