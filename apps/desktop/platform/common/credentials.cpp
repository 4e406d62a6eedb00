// The portable half of the credential layer: names, limits and text checks for every backend.
#include "platform/credentials.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace tolvera::platform {
namespace {

std::string too_long(std::string_view attribute, size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

// The size of the text's UTF-16 form in bytes; no value for text that is not UTF-8.
std::optional<size_t> utf16_bytes(std::string_view s) {
  size_t bytes = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = utf8_decode(s, i, cp);
    if (len == 0) return std::nullopt;
    bytes += cp >= 0x10000 ? 4 : 2;
    i += len;
  }
  return bytes;
}

// Names reach the backends as C strings of text: a NUL would cut a name short, so that it
// names another entry.
std::optional<std::string> invalid_name(std::string_view attribute, std::string_view name) {
  if (name.find('\0') == std::string_view::npos && utf8_valid(name)) return std::nullopt;
  return fmt::format("Attribute {} is invalid: must be UTF-8 text without NUL", attribute);
}

}  // namespace

std::string credential_access_error(std::string_view detail) {
  return fmt::format("Couldn't access platform secure storage: {}", detail);
}

std::string credential_failure(std::string_view detail) {
  return fmt::format("Platform secure storage failure: {}", detail);
}

std::expected<CredentialEntry, std::string> make_credential_entry(std::string_view service,
                                                                  std::string_view user) {
  if (user.size() > kCredentialUserMaxBytes) {
    return std::unexpected(too_long("user", kCredentialUserMaxBytes));
  }
  if (auto bad = invalid_name("user", user)) return std::unexpected(std::move(*bad));
  if (auto bad = invalid_name("service", service)) return std::unexpected(std::move(*bad));
  CredentialEntry entry;
  entry.service_ = service;
  entry.user_ = user;
  entry.target_ = fmt::format("{}.{}", user, service);
  if (entry.target_.empty())
    return std::unexpected(std::string("Attribute target is invalid: cannot be empty"));
  if (entry.target_.size() > kCredentialTargetMaxBytes) {
    return std::unexpected(too_long("target", kCredentialTargetMaxBytes));
  }
  return entry;
}

std::expected<std::optional<std::string>, std::string> CredentialStore::get(
    const CredentialEntry& entry) {
  auto bytes = read_bytes(entry);
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes && !utf16_bytes(**bytes)) return std::unexpected(std::string(kCredentialNotUtf8));
  return bytes;
}

std::expected<void, std::string> CredentialStore::set(const CredentialEntry& entry,
                                                      std::string_view text) {
  auto size = utf16_bytes(text);
  if (!size) return std::unexpected(std::string(kCredentialNotUtf8));
  if (*size > kCredentialTextMaxUtf16Bytes) {
    return std::unexpected(too_long("password encoded as UTF-16", kCredentialTextMaxUtf16Bytes));
  }
  return write_bytes(entry, text);
}

std::expected<bool, std::string> CredentialStore::remove(const CredentialEntry& entry) {
  return delete_entry(entry);
}

}  // namespace tolvera::platform
