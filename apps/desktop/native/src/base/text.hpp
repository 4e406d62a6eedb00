#pragma once
// Text helpers shared by every module. Texts are UTF-8 everywhere; trimming and letter case
// follow Unicode (white space property, full lower-casing) unless a name says ASCII.

#include <string>
#include <string_view>

namespace tolvera {

bool is_valid_utf8(std::string_view text);

// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode white space. Invalid UTF-8 is left as it is.
std::string_view trim(std::string_view text);
inline bool is_blank(std::string_view text) {
  return trim(text).empty();
}

// Full Unicode lower-casing ("İ" becomes "i̇", a final capital sigma "ς"). Invalid UTF-8
// sequences are copied unchanged.
std::string to_lower(std::string_view text);

// Only A-Z folded.
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix);

// Decodes one code point at `pos` and advances it; invalid bytes give U+FFFD and advance one.
char32_t decode_utf8(std::string_view text, size_t& pos, bool* valid = nullptr);
void append_utf8(std::string& out, char32_t c);

}  // namespace tolvera
