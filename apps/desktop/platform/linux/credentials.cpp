// The portable half of the credential layer: names, limits and text checks for every backend.
#include "platform/credentials.hpp"

#include <fmt/format.h>

namespace tolvera::platform {
namespace {

std::string too_long(std::string_view attribute, size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

// Decodes one UTF-8 character at `i`; 0 when the bytes there are not valid UTF-8.
size_t utf8_char(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// The size of the text's UTF-16 form in bytes; no value for text that is not UTF-8.
std::optional<size_t> utf16_bytes(std::string_view s) {
  size_t bytes = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = utf8_char(s, i, cp);
    if (len == 0) return std::nullopt;
    bytes += cp >= 0x10000 ? 4 : 2;
    i += len;
  }
  return bytes;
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
  CredentialEntry entry;
  entry.service_ = service;
  entry.user_ = user;
  entry.target_ = fmt::format("{}.{}", user, service);
  if (entry.target_.empty()) return std::unexpected(std::string("Attribute target is invalid: cannot be empty"));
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
