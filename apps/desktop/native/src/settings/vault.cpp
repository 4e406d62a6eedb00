#include "settings/vault.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "platform/utf8.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLog = "tolvera_translate_lib::vault";
constexpr std::string_view kHeadPrefix = "vq1:";

std::string piece_name(std::string_view key, uint64_t index) {
  return fmt::format("{}#{}", key, index);
}

std::string head_text(uint64_t pieces) {
  return fmt::format("{}{}", kHeadPrefix, pieces);
}

std::expected<void, std::string> check_key(std::string_view key) {
  // The store cuts entry names at a NUL and takes only UTF-8, and the file could not be
  // saved with a key that is not UTF-8; refused in both modes, so every key kept in the
  // file can move back.
  if (key.find('\0') != std::string_view::npos || !platform::utf8_valid(key)) {
    return std::unexpected(std::string("invalid vault key: it must be UTF-8 text without NUL"));
  }
  // "#" separates a key from its piece numbers: a key holding it could name another key's
  // piece ("a#0" is piece 0 of "a"), so writing it would corrupt that value.
  if (key.find('#') != std::string_view::npos) {
    return std::unexpected(fmt::format(
        "invalid vault key \"{}\": the character '#' is reserved for piece names", key));
  }
  return {};
}

// Length of the UTF-8 character that starts with `lead`; a stray byte counts alone.
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The most pieces a removal walks through past failed deletions: piece names must fit the
// store's name limit, which leaves a long key only a few, and no value the pages keep comes
// near as many pieces as the limit has bytes (half a megabyte), so a head with an absurd
// count cannot keep a failing store busy for ages.
uint64_t piece_cap(std::string_view key) {
  const size_t used = key.size() + 1;  // the key and "#"
  if (used >= platform::kCredentialUserMaxBytes) return 0;
  uint64_t fitting = 1;
  for (size_t digits = platform::kCredentialUserMaxBytes - used;
       digits > 0 && fitting < platform::kCredentialUserMaxBytes; --digits) {
    fitting *= 10;
  }
  return std::min<uint64_t>(fitting, platform::kCredentialUserMaxBytes);
}

// Whether the store can take every entry of the value, checked before anything is deleted so
// that a value it would refuse never costs the one stored.
std::expected<void, std::string> check_layout(std::string_view key, std::string_view value,
                                              uint64_t pieces) {
  if (!platform::utf8_valid(value))
    return std::unexpected(std::string(platform::kCredentialNotUtf8));
  // The last piece has the longest name.
  auto entry = platform::make_credential_entry(kVaultService, piece_name(key, pieces - 1));
  if (!entry) return std::unexpected(entry.error());
  return {};
}

// The fallback file. A copy of it kept aside could hold secrets in clear, so one that cannot
// be read is deleted instead.
std::expected<std::shared_ptr<platform::KvStore>, std::string> open_fallback_file(
    platform::StoreFolder& folder) {
  auto file = folder.open(kVaultFallbackFile);
  if (file) (*file)->discard_unreadable();
  return file;
}

// Plain values found in the fallback file are still read, but a save of the file never
// writes them back in clear. One that cannot be protected is left as it was found.
void seal_plain_members(const platform::Protection& protection, platform::KvStore& file) {
  for (const auto& [key, stored] : file.entries()) {
    if (!stored.is_string()) continue;
    if (auto sealed = protection.protect(stored.get_ref<const std::string&>())) {
      file.set(key, std::move(*sealed));
    }
  }
}

}  // namespace

std::optional<uint64_t> vault_parse_head(std::string_view text) {
  if (!text.starts_with(kHeadPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kHeadPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::vector<std::string> vault_cut_pieces(std::string_view value) {
  std::vector<std::string> pieces;
  std::string current;
  for (size_t i = 0; i < value.size();) {
    size_t len = std::min(utf8_length(static_cast<unsigned char>(value[i])), value.size() - i);
    if (!current.empty() && current.size() + len > kVaultPieceBytes) {
      pieces.push_back(std::move(current));
      current.clear();
    }
    current.append(value.substr(i, len));
    i += len;
  }
  if (!current.empty() || pieces.empty()) pieces.push_back(std::move(current));
  return pieces;
}

Vault::Vault(std::shared_ptr<platform::CredentialStore> store, platform::StoreFolder& folder,
             const platform::Protection& protection)
    : store_(std::move(store)), folder_(folder), protection_(protection) {}

VaultMode Vault::mode() {
  MutexLock lock(lock_);
  return vault_init_once();
}

std::optional<std::string> Vault::get(std::string_view key) {
  MutexLock lock(lock_);
  if (vault_init_once() == VaultMode::PlainFile) return file_get(key);
  auto value = vault_read(key);
  if (!value) {
    log::warn(kLog, "vault: read failed: {}", value.error());
    return std::nullopt;
  }
  return *value;
}

std::expected<void, std::string> Vault::set(std::string_view key, std::string_view value) {
  MutexLock lock(lock_);
  if (vault_init_once() == VaultMode::PlainFile) return file_set(key, value);
  return vault_write(key, value);
}

std::expected<void, std::string> Vault::remove(std::string_view key) {
  MutexLock lock(lock_);
  if (vault_init_once() == VaultMode::PlainFile) return file_remove(key);
  return vault_remove(key);
}

VaultMode Vault::vault_init_once() {
  if (!mode_) mode_ = vault_init();
  return *mode_;
}

VaultMode Vault::vault_init() {
  auto plain_file = [](std::string_view error) {
    log::warn(kLog,
              "vault: system vault unavailable ({}); keeping the login session in {} (plain file)",
              error, kVaultFallbackFile);
    return VaultMode::PlainFile;
  };
  if (auto set = vault_set_entry(kVaultProbeName, "1"); !set) return plain_file(set.error());
  auto read = vault_read_entry(kVaultProbeName);
  if (!read) return plain_file(read.error());
  const bool holds = *read && **read == "1";
  (void)vault_delete_entry(kVaultProbeName);
  if (!holds) return plain_file("probe read back a different value");

  migrate_fallback_file();
  log::info(kLog, "vault: login session in the system vault");
  return VaultMode::SystemVault;
}

void Vault::migrate_fallback_file() {
  auto& folder = folder_;
  auto path = folder.resolve(kVaultFallbackFile);
  if (!path) return;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return;
  auto file = folder.open_path(*path);
  if (!file) return;
  (*file)->discard_unreadable();

  uint64_t moved = 0;
  uint64_t waiting = 0;  // could move at a later start
  auto drop = [&](const std::string& key, std::string_view why) {
    log::warn(kLog, "vault: dropped {} from {}: it can never move to the system vault: {}", key,
              kVaultFallbackFile, why);
    (*file)->remove(key);
  };
  for (const auto& [key, stored] : (*file)->entries()) {
    const bool plain = stored.is_string();
    if (!plain && !platform::is_protected_form(stored)) {
      (*file)->remove(key);  // no value of ours
      continue;
    }
    if (auto ok = check_key(key); !ok) {
      drop(key, ok.error());
      continue;
    }
    std::string text;
    if (plain) {
      text = stored.get<std::string>();
    } else {
      // A value this user's key cannot open is kept in the file: it may open again once
      // the key file is restored, and dropping it would lose the session for good.
      auto opened = protection_.unprotect(stored);
      if (!opened) {
        log::warn(kLog, "vault: could not move {} from {}: {}", key, kVaultFallbackFile,
                  opened.error());
        ++waiting;
        continue;
      }
      text = std::move(*opened);
    }
    if (auto ok = check_layout(key, text, vault_cut_pieces(text).size()); !ok) {
      drop(key, ok.error());
      continue;
    }
    auto existing = vault_read(key);
    if (existing && *existing) {
      ++moved;  // the value already in the system store is newer
      (*file)->remove(key);
      continue;
    }
    if (auto written = vault_write(key, text); !written) {
      log::warn(kLog, "vault: could not move {} from {}: {}", key, kVaultFallbackFile,
                written.error());
      ++waiting;
    } else {
      ++moved;
      (*file)->remove(key);
    }
  }

  if (waiting > 0) {
    // Only what may still move stays, and never in clear.
    seal_plain_members(protection_, **file);
    if (auto saved = (*file)->save(); !saved) {
      log::warn(kLog, "vault: could not update {}: {}", kVaultFallbackFile, saved.error());
    }
    folder.close_path(*path);
    log::info(kLog, "vault: moved {} item(s) from {}; {} stay there for a later start", moved,
              kVaultFallbackFile, waiting);
    return;
  }
  (*file)->clear();
  (void)(*file)->save();
  folder.close_path(*path);
  std::filesystem::remove(*path, ec);
  if (ec) {
    log::warn(kLog, "vault: moved {} item(s) but could not delete {}: {}", moved,
              kVaultFallbackFile, ec.message());
  } else {
    log::info(kLog, "vault: moved {} item(s) from {} and deleted the file", moved,
              kVaultFallbackFile);
  }
}

Vault::Text Vault::vault_read(std::string_view key) {
  if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
  auto head = vault_read_entry(key);
  if (!head || !*head) return head;
  auto pieces = vault_parse_head(**head);
  if (!pieces) return head;
  std::string value;
  // Stops at the first missing piece, so an absurd count costs one read.
  for (uint64_t i = 0; i < *pieces; ++i) {
    auto piece = vault_read_entry(piece_name(key, i));
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return std::optional<std::string>();
    value += **piece;
  }
  return std::optional<std::string>(std::move(value));
}

std::expected<void, std::string> Vault::vault_write(std::string_view key, std::string_view value) {
  if (auto ok = check_key(key); !ok) return ok;
  const auto pieces = vault_cut_pieces(value);
  const uint64_t count = pieces.size();
  if (auto ok = check_layout(key, value, count); !ok) return ok;

  auto head = vault_read_entry(key);
  if (!head) return std::unexpected(head.error());
  uint64_t old_pieces = 0;
  if (*head) old_pieces = vault_parse_head(**head).value_or(0);

  // Rewriting the pieces under a head that still counts the old ones would let a write
  // that fails half-way splice old and new pieces into one value. With the head gone first,
  // a failed overwrite leaves the key absent instead.
  if (old_pieces > 0) {
    if (auto gone = vault_delete_entry(key); !gone) return std::unexpected(gone.error());
  }
  auto fail = [&](uint64_t written, std::string error)
                  TOLVERA_REQUIRES(lock_) -> std::expected<void, std::string> {
    // Pieces no head counts any more are deleted, so no part of a secret lingers.
    delete_pieces(key, 0, std::max(old_pieces, written));
    return std::unexpected(std::move(error));
  };
  for (uint64_t i = 0; i < count; ++i) {
    if (auto set = vault_set_entry(piece_name(key, i), pieces[i]); !set)
      return fail(i, set.error());
  }
  if (auto set = vault_set_entry(key, head_text(count)); !set) return fail(count, set.error());
  delete_pieces(key, count, old_pieces);
  return {};
}

std::expected<void, std::string> Vault::vault_remove(std::string_view key) {
  if (auto ok = check_key(key); !ok) return ok;
  auto head = vault_read_entry(key);
  if (!head) return std::unexpected(head.error());
  uint64_t pieces = 0;
  if (*head) pieces = vault_parse_head(**head).value_or(0);
  if (auto gone = vault_delete_entry(key); !gone) return std::unexpected(gone.error());
  delete_pieces(key, 0, pieces);
  return {};
}

// Once the head no longer counts them, pieces are unreachable; their deletion is tidying,
// so errors are not reported. Pieces are always written from index 0 up without gaps, so a
// missing one ends the walk; a failed deletion is passed over, so that one hiccup of the
// store does not leave the rest of a secret behind.
void Vault::delete_pieces(std::string_view key, uint64_t from, uint64_t to) {
  to = std::min(to, piece_cap(key));
  for (uint64_t i = from; i < to; ++i) {
    auto gone = vault_delete_entry(piece_name(key, i));
    if (gone && !*gone) return;
  }
}

Vault::Text Vault::vault_read_entry(std::string_view name) {
  auto entry = platform::make_credential_entry(kVaultService, name);
  if (!entry) return std::unexpected(entry.error());
  return store_->get(*entry);
}

std::expected<void, std::string> Vault::vault_set_entry(std::string_view name,
                                                        std::string_view text) {
  auto entry = platform::make_credential_entry(kVaultService, name);
  if (!entry) return std::unexpected(entry.error());
  return store_->set(*entry, text);
}

std::expected<bool, std::string> Vault::vault_delete_entry(std::string_view name) {
  auto entry = platform::make_credential_entry(kVaultService, name);
  if (!entry) return std::unexpected(entry.error());
  return store_->remove(*entry);
}

std::optional<std::string> Vault::file_get(std::string_view key) {
  auto file = open_fallback_file(folder_);
  if (!file) return std::nullopt;
  auto stored = (*file)->get(key);
  if (!stored) return std::nullopt;
  if (stored->is_string()) return stored->get<std::string>();
  if (!platform::is_protected_form(*stored)) return std::nullopt;
  auto opened = protection_.unprotect(*stored);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

std::expected<void, std::string> Vault::file_set(std::string_view key, std::string_view value) {
  if (auto ok = check_key(key); !ok) return ok;
  auto file = open_fallback_file(folder_);
  if (!file) return std::unexpected(file.error());
  // Never stored in clear: without protection the value is not stored at all.
  auto sealed = protection_.protect(value);
  if (!sealed) return std::unexpected(sealed.error());
  (*file)->set(key, std::move(*sealed));
  seal_plain_members(protection_, **file);
  return (*file)->save();
}

std::expected<void, std::string> Vault::file_remove(std::string_view key) {
  if (auto ok = check_key(key); !ok) return ok;
  auto file = open_fallback_file(folder_);
  if (!file) return std::unexpected(file.error());
  (*file)->remove(key);
  seal_plain_members(protection_, **file);
  return (*file)->save();
}

std::optional<std::string> kv_get_blocking(platform::App& app, std::string_view key) {
  return app.state<Vault>().get(key);
}

std::expected<void, std::string> kv_set_blocking(platform::App& app, std::string_view key,
                                                 std::string_view value) {
  return app.state<Vault>().set(key, value);
}

std::expected<void, std::string> kv_remove_blocking(platform::App& app, std::string_view key) {
  return app.state<Vault>().remove(key);
}

}  // namespace tolvera
