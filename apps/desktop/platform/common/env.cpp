#include "platform/env.hpp"

#include "platform/utf8.hpp"

namespace tolvera::platform {

std::string Environment::var_or(std::string_view name, std::string_view fallback) const {
  if (auto v = var(name)) {
    std::string_view t = utf8_trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

}  // namespace tolvera::platform
