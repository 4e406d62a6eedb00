#pragma once
// The framework's JSON key-value store facility: one JSON object per file, one shared
// instance per file within the process. A missing or unparsable file opens as an empty
// store; saves are atomic (temporary file, fsync, rename) and the file is private to the
// user (0600). Only regular files of at most kKvStoreMaxFileBytes are read or replaced.
// Processes sharing a folder save one at a time, each applying its own changes to what the
// file holds at that moment, so no process's members are lost to another's save.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvera::platform {

// A larger store file is no store the product wrote; it is kept aside instead of read.
inline constexpr size_t kKvStoreMaxFileBytes = size_t{16} << 20;

class KvStore {
 public:
  virtual ~KvStore() = default;

  virtual std::optional<nlohmann::json> get(std::string_view key) const = 0;
  virtual void set(std::string_view key, nlohmann::json value) = 0;
  // True when the key was there.
  virtual bool remove(std::string_view key) = 0;
  virtual std::vector<std::pair<std::string, nlohmann::json>> entries() const = 0;
  virtual void clear() = 0;
  // Writes the changes made through this instance over what the file holds now (two-space
  // indentation), creating the folder; afterwards the members are what was written. A file
  // that cannot be read is first kept aside (kv_store_keep_copy's names). The error is a
  // display text.
  virtual std::expected<void, std::string> save() = 0;
  virtual const std::filesystem::path& path() const = 0;
  // For a store holding secrets: a file that cannot be read is deleted by the next save
  // instead of kept aside, where a copy could hold them in clear.
  virtual void discard_unreadable() {}
};

// The store of `file_name` in the configuration folder (paths.hpp). Errors when that folder
// cannot be determined, or after kv_store_close_all.
std::expected<std::shared_ptr<KvStore>, std::string> kv_store_open(std::string_view file_name);

// The store of an explicit file (same instance rules, keyed by the absolute path).
std::expected<std::shared_ptr<KvStore>, std::string> kv_store_open_path(
    const std::filesystem::path& file);

// Full path of `file_name` in the configuration folder; errors when that folder cannot be
// determined.
std::expected<std::filesystem::path, std::string> kv_store_resolve(std::string_view file_name);

// Forgets the instance of `file`: the next open reads the file again. Holders of the old
// instance keep using it, detached.
void kv_store_close_path(const std::filesystem::path& file);

// Keeps `content` as the newest copy of a damaged `file` ("<file>.bad"; older copies move to
// "<file>.bad.1" and up, and the oldest of five is dropped), private to the user; nothing is
// written when the newest copy holds exactly that. Returns the copy's path.
std::expected<std::filesystem::path, std::string> kv_store_keep_copy(
    const std::filesystem::path& file, std::string_view content);

// Releases every open instance; later opens fail, as while the application exits.
void kv_store_close_all();
// Undoes kv_store_close_all and forgets every instance (tests only).
void kv_store_reset_for_tests();

// Tests only: called by every save after the temporary file is written and synced, just
// before it replaces the store file. An error makes the save fail at that point, as a crash
// there would; an empty function removes the hook.
using KvSaveFault = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
void kv_store_set_save_fault_for_tests(KvSaveFault fault);

}  // namespace tolvera::platform
