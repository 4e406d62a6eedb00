#pragma once
// The one UTF-8 codec and trim of the product, shared by the platform layer and the
// application (strict: no overlong forms, surrogates or values past U+10FFFF).

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvera::platform {

// Length of the valid UTF-8 sequence at text[pos] with its code point in `cp`; 0 when the
// bytes there are not valid UTF-8 (cp is then unspecified).
std::size_t utf8_decode(std::string_view text, std::size_t pos, char32_t& cp);

bool utf8_valid(std::string_view text);

void utf8_append(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool utf8_is_space(char32_t cp);

// `text` without leading and trailing white space; bytes that are not UTF-8 count as text.
std::string_view utf8_trim(std::string_view text);

}  // namespace tolvera::platform
