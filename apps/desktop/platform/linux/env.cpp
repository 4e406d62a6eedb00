#include "platform/env.hpp"

#include <cstdlib>
#include <string>

#include "platform/utf8.hpp"
#include "process_env.hpp"

namespace tolvera::platform {
namespace detail {

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8_valid(text)) return std::nullopt;
  return text;
}

}  // namespace detail

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> var(std::string_view name) const override {
    return detail::env_var(name);
  }
  std::string ui_language() const override { return detail::os_ui_language(); }
  std::optional<std::filesystem::path> config_dir() const override { return detail::config_dir(); }
  std::optional<std::filesystem::path> data_dir() const override { return detail::data_dir(); }
  std::optional<std::filesystem::path> cache_dir() const override { return detail::cache_dir(); }
};

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::shared_ptr<Environment> process_environment() {
  return std::make_shared<ProcessEnvironment>();
}

TlsTrustPaths process_tls_trust_paths() {
  return {non_empty(detail::env_var("SSL_CERT_FILE")), non_empty(detail::env_var("SSL_CERT_DIR"))};
}

}  // namespace tolvera::platform
