#pragma once
// Known folders of the current user. On Linux these follow the XDG base directories;
// they stand in for the roaming and local application-data folders.

#include <filesystem>
#include <optional>

namespace tolvera::platform {

// The application identifier; every per-user folder of the product is named after it.
inline constexpr const char* kAppIdentifier = "com.tolvera.desktop";

// Roaming configuration folder of the application ($XDG_CONFIG_HOME or ~/.config, plus the
// identifier). Not created. No value when neither variable gives an absolute path.
std::optional<std::filesystem::path> config_dir();

// Local data folder of the application ($XDG_DATA_HOME or ~/.local/share, plus the
// identifier): the log files and caches. Not created.
std::optional<std::filesystem::path> data_dir();

// The running executable (/proc/self/exe).
std::optional<std::filesystem::path> executable_path();

}  // namespace tolvera::platform
