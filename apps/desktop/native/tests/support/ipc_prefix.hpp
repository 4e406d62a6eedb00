#pragma once
// Named shared objects of a test process get a prefix of their own, so test binaries running
// side by side never meet; child programs inherit it.

#include <fmt/format.h>

#include <cstdlib>

#include "platform/console.hpp"

namespace tolvera::test {

inline const bool kIpcPrefixSet = [] {
  setenv("TOLVERA_IPC_PREFIX", fmt::format("test{}.", platform::process_id()).c_str(), 1);
  return true;
}();

}  // namespace tolvera::test
