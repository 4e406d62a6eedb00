#include "platform/env.hpp"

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

std::string Environment::var_or(std::string_view name, std::string_view fallback) const {
  if (auto v = var(name)) {
    std::string_view t = utf8_trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

std::string env_or_default(std::string_view name, std::string_view fallback) {
  if (auto v = env_var(name)) {
    std::string_view t = utf8_trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

}  // namespace tolvera::platform
