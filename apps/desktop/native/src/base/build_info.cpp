#include "base/build_info.hpp"

namespace tolvera {
static_assert(!kAppVersion.empty());
}  // namespace tolvera
