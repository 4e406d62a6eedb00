#pragma once
// Protection of secrets at rest for the current user, in place of the Windows data-
// protection API. The protected form is a JSON object, so a reader tells it apart from a
// plain JSON string.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolvera::platform {

// Protects `plain` and returns its JSON form. Errors when no key can be had.
std::expected<nlohmann::json, std::string> protect_text(std::string_view plain);

// True when `value` has the shape of a protected form (whether or not it can be opened).
bool is_protected_form(const nlohmann::json& value);

// Opens a protected form. Errors for another user's or machine's data, damage, or a value
// that is not a protected form.
std::expected<std::string, std::string> unprotect_text(const nlohmann::json& value);

}  // namespace tolvera::platform
