#pragma once
// The application's identifier and the running executable. The per-user folders come from
// the Environment (platform/env.hpp).

#include <filesystem>
#include <optional>

namespace tolvera::platform {

// The application identifier; every per-user folder of the product is named after it.
inline constexpr const char* kAppIdentifier = "com.tolvera.desktop";

// The running executable (/proc/self/exe).
std::optional<std::filesystem::path> executable_path();

}  // namespace tolvera::platform
