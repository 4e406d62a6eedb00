#pragma once
// Environment variables. A variable counts as set only when it exists and its value is
// valid UTF-8; everything else reads as unset.

#include <optional>
#include <string>
#include <string_view>

namespace tolvera::platform {

std::optional<std::string> env_var(std::string_view name);

// The value of a set variable without surrounding white space; `fallback` when the variable
// is unset or blank.
std::string env_or_default(std::string_view name, std::string_view fallback);

}  // namespace tolvera::platform
