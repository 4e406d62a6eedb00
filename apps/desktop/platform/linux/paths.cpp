#include "platform/paths.hpp"

#include <system_error>

#include "process_env.hpp"

namespace tolvera::platform {
namespace detail {
namespace {

std::optional<std::filesystem::path> xdg_base(const char* variable, const char* home_relative) {
  if (auto v = env_var(variable); v && !v->empty()) {
    std::filesystem::path p(*v);
    if (p.is_absolute()) return p;
  }
  if (auto home = env_var("HOME"); home && !home->empty()) {
    std::filesystem::path p(*home);
    if (p.is_absolute()) return p / home_relative;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> cache_dir() {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

}  // namespace detail

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace tolvera::platform
