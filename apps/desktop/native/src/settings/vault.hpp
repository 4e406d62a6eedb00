#pragma once
// The credential vault: small text values under text keys, for the pages' sign-in session.
// Values live in the system credential store, cut into pieces under a head entry; when that
// store proves unusable at the first use in a process, they live for the rest of the process
// in the protected fallback file "auth.json", and move back at the first use of a later
// process in which the store works.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"
#include "platform/credentials.hpp"
#include "platform/services.hpp"

namespace tolvera {

enum class VaultMode { SystemVault, PlainFile };

inline constexpr std::string_view kVaultService = "com.tolvera.desktop";
inline constexpr std::string_view kVaultFallbackFile = "auth.json";
inline constexpr std::string_view kVaultProbeName = "vq-probe";
inline constexpr size_t kVaultPieceBytes = 1000;

// The piece count of a head text ("vq1:" and a decimal count, an optional "+" allowed), or
// no value when the text is a whole value instead.
std::optional<uint64_t> vault_parse_head(std::string_view text);

// Cuts a value into pieces of at most kVaultPieceBytes bytes, only between characters.
// There is always at least one piece (the empty value is one empty piece).
std::vector<std::string> vault_cut_pieces(std::string_view value);

class Vault {
 public:
  // The fallback file lives in `folder`, protected by `protection`; both outlive the vault.
  Vault(std::shared_ptr<platform::CredentialStore> store, platform::StoreFolder& folder,
        const platform::Protection& protection);

  // Every failure reads as absent.
  std::optional<std::string> get(std::string_view key);
  std::expected<void, std::string> set(std::string_view key, std::string_view value);
  // Removing a key that does not exist succeeds.
  std::expected<void, std::string> remove(std::string_view key);

  // The mode of this vault, deciding it at the first call.
  VaultMode mode();

 private:
  using Text = std::expected<std::optional<std::string>, std::string>;

  // Each runs inside one whole operation, under lock_.
  VaultMode vault_init_once() TOLVERA_REQUIRES(lock_);
  VaultMode vault_init() TOLVERA_REQUIRES(lock_);
  void migrate_fallback_file() TOLVERA_REQUIRES(lock_);

  Text vault_read(std::string_view key) TOLVERA_REQUIRES(lock_);
  std::expected<void, std::string> vault_write(std::string_view key, std::string_view value)
      TOLVERA_REQUIRES(lock_);
  std::expected<void, std::string> vault_remove(std::string_view key) TOLVERA_REQUIRES(lock_);

  Text vault_read_entry(std::string_view name) TOLVERA_REQUIRES(lock_);
  std::expected<void, std::string> vault_set_entry(std::string_view name, std::string_view text)
      TOLVERA_REQUIRES(lock_);
  // True when an entry was there.
  std::expected<bool, std::string> vault_delete_entry(std::string_view name)
      TOLVERA_REQUIRES(lock_);
  void delete_pieces(std::string_view key, uint64_t from, uint64_t to) TOLVERA_REQUIRES(lock_);

  std::optional<std::string> file_get(std::string_view key) TOLVERA_REQUIRES(lock_);
  std::expected<void, std::string> file_set(std::string_view key, std::string_view value)
      TOLVERA_REQUIRES(lock_);
  std::expected<void, std::string> file_remove(std::string_view key) TOLVERA_REQUIRES(lock_);

  std::shared_ptr<platform::CredentialStore> store_;
  platform::StoreFolder& folder_;
  const platform::Protection& protection_;
  Mutex lock_;  // serialises every operation whole, the first init included
  std::optional<VaultMode> mode_ TOLVERA_GUARDED_BY(lock_);  // set once
};

// The application's vault (a managed state over its services). Blocking: callers run these
// on the blocking pool.
std::optional<std::string> kv_get_blocking(platform::App& app, std::string_view key);
std::expected<void, std::string> kv_set_blocking(platform::App& app, std::string_view key,
                                                 std::string_view value);
std::expected<void, std::string> kv_remove_blocking(platform::App& app, std::string_view key);

}  // namespace tolvera
