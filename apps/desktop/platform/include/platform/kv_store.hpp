#pragma once
// The framework's JSON key-value store facility: one JSON object per file, one shared
// instance per file within a store folder (services.hpp). A missing or unparsable file opens as an
// empty store; saves are atomic (temporary file, fsync, rename) and the file is private to the user
// (0600). Only regular files of at most kKvStoreMaxFileBytes are read or replaced. Processes
// sharing a folder save one at a time, each applying its own changes to what the file holds at
// that moment, so no process's members are lost to another's save.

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

class StoreFolder;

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

// Keeps `content` as the newest copy of a damaged `file` ("<file>.bad"; older copies move to
// "<file>.bad.1" and up, and the oldest of five is dropped), private to the user; nothing is
// written when the newest copy holds exactly that. Returns the copy's path.
std::expected<std::filesystem::path, std::string> kv_store_keep_copy(
    const std::filesystem::path& file, std::string_view content);

// Called by every save after the temporary file is written and synced, just before it
// replaces the store file (tests). An error makes the save fail at that point, as a crash
// there would.
using KvSaveFault = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// A store folder of files in `folder`; without a folder every open fails (the folder could
// not be determined). Instances are shared within the returned object only.
std::shared_ptr<StoreFolder> file_store_folder(std::optional<std::filesystem::path> folder,
                                               KvSaveFault save_fault = {});

}  // namespace tolvera::platform
