// The executable's entry. The command-line modes and the application start are wired in by
// the shell; until then the program only identifies itself.
#include <cstdio>

#include "lib/build_info.hpp"

int main() {
  std::printf("%.*s %.*s\n", static_cast<int>(tolvera::kProductName.size()), tolvera::kProductName.data(),
              static_cast<int>(tolvera::kAppVersion.size()), tolvera::kAppVersion.data());
  return 0;
}
