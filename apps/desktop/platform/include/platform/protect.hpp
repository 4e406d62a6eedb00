#pragma once
// Protection of secrets at rest for the current user, by a key file of its own where the
// system offers no per-user protection API (the interface is Protection in services.hpp).

#include <memory>

#include "platform/services.hpp"

namespace tolvera::platform {

// Protection under the key file "protect.key" of `folder` (made at the first protect).
std::shared_ptr<Protection> folder_protection(std::shared_ptr<const StoreFolder> folder);

}  // namespace tolvera::platform
