#include "base/text.hpp"

#include <utf8proc.h>

#include "platform/utf8.hpp"

namespace tolvera {

char32_t decode_utf8(std::string_view s, size_t& pos, bool* valid) {
  char32_t cp;
  const size_t len = platform::utf8_decode(s, pos, cp);
  if (valid) *valid = len != 0;
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  platform::utf8_append(out, c);
}

bool is_valid_utf8(std::string_view text) {
  return platform::utf8_valid(text);
}

bool is_unicode_space(char32_t c) {
  return platform::utf8_is_space(c);
}

std::string_view trim(std::string_view text) {
  return platform::utf8_trim(text);
}

namespace {

bool is_cased_letter(char32_t c) {
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->category == UTF8PROC_CATEGORY_LU || p->category == UTF8PROC_CATEGORY_LL ||
         p->category == UTF8PROC_CATEGORY_LT;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  bool prev_cased = false;
  while (pos < text.size()) {
    size_t start = pos;
    bool ok;
    char32_t c = decode_utf8(text, pos, &ok);
    if (!ok) {
      out.append(text.substr(start, pos - start));
      prev_cased = false;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
    } else if (c == 0x130) {
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
    } else if (c == 0x3A3) {
      // Capital sigma ends a word as "ς" when a cased letter precedes and none follows.
      size_t look = pos;
      bool next_cased = false;
      if (look < text.size()) {
        bool nok;
        char32_t n = decode_utf8(text, look, &nok);
        next_cased = nok && is_cased_letter(n);
      }
      append_utf8(out, (prev_cased && !next_cased) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    prev_cased = is_cased_letter(c);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace tolvera
