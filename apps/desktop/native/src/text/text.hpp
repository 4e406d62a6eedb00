#pragma once
// Small Unicode-aware text helpers shared by the modules: trimming, case folding and UTF-8
// checks. Texts are UTF-8 everywhere; invalid bytes are tolerated and left as they are.

#include <string>
#include <string_view>

namespace tolvera::text {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

// Full Unicode lower-casing (one code point at a time); invalid bytes are copied unchanged.
std::string to_lower(std::string_view s);

// ASCII-only case changes; every other byte is copied unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view s);

}  // namespace tolvera::text
