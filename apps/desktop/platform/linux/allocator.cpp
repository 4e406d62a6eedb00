#include <malloc.h>

#include <cstdlib>

#include "platform/linux/backends.hpp"

namespace tolvera::platform {

namespace {
constexpr int kArenas = 1;
}

void limit_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;  // the user's choice stands
  (void)mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace tolvera::platform
