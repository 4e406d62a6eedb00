#include "platform/kv_store.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/services.hpp"
#include "private_file.hpp"

namespace tolvera::platform {
namespace {

constexpr int kMaxNesting = 128;

// True when arrays and objects nest deeper than `limit` (brackets inside strings ignored).
bool nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

constexpr std::string_view kLogTarget = "tolvera_platform::kv_store";

class FileKvStore final : public KvStore {
 public:
  FileKvStore(std::filesystem::path path, KvSaveFault save_fault)
      : path_(std::move(path)), save_fault_(std::move(save_fault)) {
    load();
  }

  std::optional<nlohmann::json> get(std::string_view key) const override {
    std::lock_guard lock(data_mutex_);
    auto it = members_.find(key);
    if (it == members_.end()) return std::nullopt;
    return it->second;
  }

  void set(std::string_view key, nlohmann::json value) override {
    std::lock_guard lock(data_mutex_);
    members_.insert_or_assign(std::string(key), std::move(value));
  }

  bool remove(std::string_view key) override {
    std::lock_guard lock(data_mutex_);
    auto it = members_.find(key);
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
  }

  std::vector<std::pair<std::string, nlohmann::json>> entries() const override {
    std::lock_guard lock(data_mutex_);
    return {members_.begin(), members_.end()};
  }

  void clear() override {
    std::lock_guard lock(data_mutex_);
    members_.clear();
  }

  std::expected<void, std::string> save() override {
    // Saves are ordered: each one snapshots the members after the previous one has written,
    // so a later save never loses to an earlier one on disk.
    std::lock_guard save_lock(save_mutex_);
    std::string text;
    {
      std::lock_guard lock(data_mutex_);
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [k, v] : members_) object[k] = v;
      try {
        text = object.dump(2);
      } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("cannot serialise {}: {}", path_.string(), e.what()));
      }
    }
    if (keep_unreadable_) keep_unreadable_copy();
    auto written = detail::write_private_file(path_, text, detail::WriteMode::Replace,
                                              [this]() -> std::expected<void, std::string> {
                                                if (!save_fault_) return {};
                                                return save_fault_(path_);
                                              });
    if (!written) return std::unexpected(written.error());
    return {};
  }

  const std::filesystem::path& path() const override { return path_; }

 private:
  // Only an existing file that cannot be read or parsed is kept aside; a missing one is
  // simply a fresh store.
  void load() {
    auto content = detail::read_file(path_);
    if (!content) {
      keep_unreadable_ = !content.error().missing;
      return;
    }
    // Copies of deeply nested values recurse; a file nested past any real use is treated as
    // unreadable instead of crashing every start.
    if (nesting_exceeds(*content, kMaxNesting)) {
      keep_unreadable_ = true;
      return;
    }
    auto parsed = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
      keep_unreadable_ = true;
      return;
    }
    for (auto& [k, v] : parsed.items()) members_.insert_or_assign(k, std::move(v));
  }

  // The first save would replace a file the store could not read with only the members set
  // since; the user's old content is copied aside once so it is not silently destroyed.
  void keep_unreadable_copy() {
    keep_unreadable_ = false;
    auto aside = path_;
    aside += ".bad";
    std::error_code ec;
    if (std::filesystem::exists(aside, ec)) return;
    auto old = detail::read_file(path_);
    if (!old) return;
    auto kept = detail::write_private_file(aside, *old, detail::WriteMode::CreateNew);
    if (kept) {
      log::warn(kLogTarget, "store file {} could not be read; its content is kept in {}",
                path_.string(), aside.string());
    }
  }

  const std::filesystem::path path_;
  const KvSaveFault save_fault_;
  mutable std::mutex data_mutex_;
  std::mutex save_mutex_;
  std::map<std::string, nlohmann::json, std::less<>> members_;
  bool keep_unreadable_ = false;  // guarded by save_mutex_ after construction
};

std::filesystem::path absolute_key(const std::filesystem::path& file) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(file, ec);
  if (ec) {
    p = std::filesystem::absolute(file, ec);
    if (ec) p = file;
  }
  return p.lexically_normal();
}

class FileStoreFolder final : public StoreFolder {
 public:
  FileStoreFolder(std::optional<std::filesystem::path> folder, KvSaveFault save_fault)
      : folder_(std::move(folder)), save_fault_(std::move(save_fault)) {}

  std::expected<std::filesystem::path, std::string> folder() const override {
    if (!folder_) {
      return std::unexpected(std::string(
          "cannot determine the configuration folder (neither XDG_CONFIG_HOME nor HOME gives "
          "an absolute path)"));
    }
    return *folder_;
  }

  std::expected<std::filesystem::path, std::string> resolve(
      std::string_view file_name) const override {
    auto dir = folder();
    if (!dir) return dir;
    return *dir / std::filesystem::path(std::string(file_name));
  }

  std::expected<std::shared_ptr<KvStore>, std::string> open(std::string_view file_name) override {
    auto file = resolve(file_name);
    if (!file) return std::unexpected(file.error());
    return open_path(*file);
  }

  std::expected<std::shared_ptr<KvStore>, std::string> open_path(
      const std::filesystem::path& file) override {
    auto key = absolute_key(file);
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("the store facility has been closed"));
    auto [it, inserted] = stores_.try_emplace(key.string());
    if (inserted) it->second = std::make_shared<FileKvStore>(key, save_fault_);
    return it->second;
  }

  void close_path(const std::filesystem::path& file) override {
    auto key = absolute_key(file);
    std::lock_guard lock(mutex_);
    stores_.erase(key.string());
  }

  void close_all() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    stores_.clear();
  }

 private:
  const std::optional<std::filesystem::path> folder_;
  const KvSaveFault save_fault_;
  std::mutex mutex_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<KvStore>> stores_;
};

}  // namespace

std::shared_ptr<StoreFolder> file_store_folder(std::optional<std::filesystem::path> folder,
                                               KvSaveFault save_fault) {
  return std::make_shared<FileStoreFolder>(std::move(folder), std::move(save_fault));
}

}  // namespace tolvera::platform
