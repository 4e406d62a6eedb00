#pragma once
// The framework's JSON key-value store facility: one JSON object per file, one shared
// instance per file within a store folder (services.hpp). A missing or unparsable file opens as an
// empty store; saves are atomic (temporary file, fsync, rename) and the file is private to the user
// (0600).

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

class KvStore {
 public:
  virtual ~KvStore() = default;

  virtual std::optional<nlohmann::json> get(std::string_view key) const = 0;
  virtual void set(std::string_view key, nlohmann::json value) = 0;
  // True when the key was there.
  virtual bool remove(std::string_view key) = 0;
  virtual std::vector<std::pair<std::string, nlohmann::json>> entries() const = 0;
  virtual void clear() = 0;
  // Writes every member to the file (two-space indentation), creating the folder.
  // The error is a display text.
  virtual std::expected<void, std::string> save() = 0;
  virtual const std::filesystem::path& path() const = 0;
};

// Called by every save after the temporary file is written and synced, just before it
// replaces the store file (tests). An error makes the save fail at that point, as a crash
// there would.
using KvSaveFault = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// A store folder of files in `folder`; without a folder every open fails (the folder could
// not be determined). Instances are shared within the returned object only.
std::shared_ptr<StoreFolder> file_store_folder(std::optional<std::filesystem::path> folder,
                                               KvSaveFault save_fault = {});

}  // namespace tolvera::platform
