#include "platform/env.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/services.hpp"
#include "platform/utf8.hpp"

namespace tolvera::platform {

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8_valid(text)) return std::nullopt;
  return text;
}

namespace {

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` is valid UTF-8 here.
std::string_view trim_space(std::string_view text) {
  std::size_t first = text.size(), last = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_decode(text, pos, cp);
    if (len == 0) len = 1;
    if (!is_space(cp)) {
      first = std::min(first, pos);
      last = pos + len;
    }
    pos += len;
  }
  return first >= last ? std::string_view() : text.substr(first, last - first);
}

}  // namespace

std::string Environment::var_or(std::string_view name, std::string_view fallback) const {
  if (auto v = var(name)) {
    std::string_view t = trim_space(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

std::string env_or_default(std::string_view name, std::string_view fallback) {
  if (auto v = env_var(name)) {
    std::string_view t = trim_space(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

}  // namespace tolvera::platform
