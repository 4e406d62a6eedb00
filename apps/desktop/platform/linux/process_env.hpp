#pragma once
// The process environment as the Linux backends read it: the only readers of the process's
// variables. The product goes through process_environment() (platform/env.hpp); backends
// that run without a Services bundle (the window host, the single-instance socket) use these
// directly. Internal to the Linux backends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvera::platform::detail {

// Set only when it exists and its value is valid UTF-8.
std::optional<std::string> env_var(std::string_view name);

// $XDG_CONFIG_HOME or ~/.config, plus the application identifier; none when neither gives an
// absolute path. Not created.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> cache_dir();
// $XDG_DATA_HOME or ~/.local/share, plus the application identifier: logs and caches.
std::optional<std::filesystem::path> data_dir();

// The first usable entry of LANGUAGE, LC_ALL, LC_MESSAGES, LANG as "pt-BR"; "en-US" when none.
std::string os_ui_language();

}  // namespace tolvera::platform::detail
