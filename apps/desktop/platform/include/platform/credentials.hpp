#pragma once
// The system credential store: entries named by a service and a user name, each holding one
// text. The limits and error texts are fixed here, the strictest of the systems' stores, so
// the product behaves the same on every system.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvera::platform {

inline constexpr size_t kCredentialUserMaxBytes = 513;
inline constexpr size_t kCredentialTargetMaxBytes = 32767;
inline constexpr size_t kCredentialTextMaxUtf16Bytes = 2560;

// Error texts shared by the backends.
inline constexpr std::string_view kCredentialNotUtf8 = "Data is not UTF-8 encoded";
inline constexpr std::string_view kCredentialNotFoundOnWrite =
    "No matching entry found in secure storage";
// The store cannot be reached at all (no service, no session).
std::string credential_access_error(std::string_view detail);
// Any other failure of the store.
std::string credential_failure(std::string_view detail);

// An entry's name. Made only through make_credential_entry, which checks the limits and
// that both names are UTF-8 text without NUL.
class CredentialEntry {
 public:
  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }
  // The user name, a full stop, the service.
  const std::string& target() const { return target_; }

 private:
  friend std::expected<CredentialEntry, std::string> make_credential_entry(std::string_view,
                                                                           std::string_view);
  std::string service_, user_, target_;
};

std::expected<CredentialEntry, std::string> make_credential_entry(std::string_view service,
                                                                  std::string_view user);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's text; no value when there is no such entry. A stored text that is not
  // valid UTF-8 is an error (kCredentialNotUtf8).
  std::expected<std::optional<std::string>, std::string> get(const CredentialEntry& entry);
  // Creates or replaces the entry. Texts whose UTF-16 form exceeds the limit are refused.
  std::expected<void, std::string> set(const CredentialEntry& entry, std::string_view text);
  // True when an entry was deleted, false when there was none (not an error).
  std::expected<bool, std::string> remove(const CredentialEntry& entry);

 protected:
  // Backends store bytes; the checks above are done once, here.
  virtual std::expected<std::optional<std::string>, std::string> read_bytes(
      const CredentialEntry& entry) = 0;
  virtual std::expected<void, std::string> write_bytes(const CredentialEntry& entry,
                                                       std::string_view bytes) = 0;
  virtual std::expected<bool, std::string> delete_entry(const CredentialEntry& entry) = 0;
};

}  // namespace tolvera::platform
