#include "platform/kv_store.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "platform/sync.hpp"
#include "private_file.hpp"

namespace tolvera::platform {
namespace {

constexpr std::string_view kLogTarget = "tolvera_platform::kv_store";

using Members = std::map<std::string, nlohmann::json, std::less<>>;

// Why a store file's text is no store, or nothing when it is one.
std::optional<std::string> parse_members(const std::filesystem::path& file, const std::string& text,
                                         Members& out) {
  // The same parser as every other reader, so a stored text means the same value as it would
  // from a page. Its depth bound keeps copies of deeply nested values from recursing past any
  // real use; its size bound is the store's own.
  auto parsed = parse_json_text(text, JsonLimits{.max_bytes = kKvStoreMaxFileBytes});
  if (!parsed) return fmt::format("{}: {}", file.string(), parsed.error());
  if (!parsed->is_object()) return fmt::format("{} does not hold a JSON object", file.string());
  for (auto& [k, v] : parsed->items()) out.insert_or_assign(k, std::move(v));
  return std::nullopt;
}

struct DiskState {
  enum Kind { Read, Missing, NotRegular, Damaged } kind = Read;
  Members members;
  std::string problem;
};

DiskState read_disk(const std::filesystem::path& file) {
  DiskState state;
  auto content = detail::read_file(file, kKvStoreMaxFileBytes);
  if (!content) {
    using detail::ReadFailure;
    switch (content.error().kind) {
      case ReadFailure::Missing:
        state.kind = DiskState::Missing;
        break;
      case ReadFailure::NotRegular:
        state.kind = DiskState::NotRegular;
        break;
      case ReadFailure::TooLarge:
      case ReadFailure::Unreadable:
        state.kind = DiskState::Damaged;
        break;
    }
    state.problem = std::move(content.error().text);
    return state;
  }
  if (auto problem = parse_members(file, *content, state.members)) {
    state.kind = DiskState::Damaged;
    state.problem = std::move(*problem);
    state.members.clear();
  }
  return state;
}

class FileKvStore final : public KvStore {
 public:
  FileKvStore(std::filesystem::path path, KvSaveFault save_fault)
      : path_(std::move(path)), save_fault_(std::move(save_fault)) {
    load();
  }

  std::optional<nlohmann::json> get(std::string_view key) const override {
    MutexLock lock(data_mutex_);
    auto it = members_.find(key);
    if (it == members_.end()) return std::nullopt;
    return it->second;
  }

  void set(std::string_view key, nlohmann::json value) override {
    MutexLock lock(data_mutex_);
    members_.insert_or_assign(std::string(key), value);
    changes_.insert_or_assign(std::string(key), std::move(value));
  }

  bool remove(std::string_view key) override {
    MutexLock lock(data_mutex_);
    // Recorded even when absent here: another process may have stored the key since.
    changes_.insert_or_assign(std::string(key), std::nullopt);
    auto it = members_.find(key);
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
  }

  std::vector<std::pair<std::string, nlohmann::json>> entries() const override {
    MutexLock lock(data_mutex_);
    return {members_.begin(), members_.end()};
  }

  void clear() override {
    MutexLock lock(data_mutex_);
    members_.clear();
    changes_.clear();
    cleared_ = true;
  }

  std::expected<void, std::string> save() override {
    // Saves are ordered: each one takes the changes made since the previous one has written,
    // so a later save never loses to an earlier one on disk.
    MutexLock save_lock(save_mutex_);
    Changes pending;
    bool cleared = false;
    {
      MutexLock lock(data_mutex_);
      pending.swap(changes_);
      cleared = std::exchange(cleared_, false);
    }
    auto written = write_merged(pending, cleared);
    MutexLock lock(data_mutex_);
    if (!written) {
      // Kept for the next save, behind whatever was changed meanwhile.
      if (!cleared_) {
        for (auto& [k, v] : pending) changes_.try_emplace(k, std::move(v));
        cleared_ = cleared;
      }
      return std::unexpected(written.error());
    }
    // What this process now knows of the file, with the changes made during the save on top.
    members_ = cleared_ ? Members() : std::move(*written);
    apply(changes_, members_);
    return {};
  }

  const std::filesystem::path& path() const override { return path_; }

  void discard_unreadable() override {
    MutexLock save_lock(save_mutex_);
    discard_unreadable_ = true;
  }

 private:
  using Changes = std::map<std::string, std::optional<nlohmann::json>, std::less<>>;

  static void apply(const Changes& changes, Members& members) {
    for (const auto& [k, v] : changes) {
      if (v) {
        members.insert_or_assign(k, *v);
      } else {
        members.erase(k);
      }
    }
  }

  void load() {
    auto disk = read_disk(path_);
    switch (disk.kind) {
      case DiskState::Read: {
        MutexLock lock(data_mutex_);
        members_ = std::move(disk.members);
        break;
      }
      case DiskState::Missing:
        break;
      case DiskState::NotRegular:
        log::warn(kLogTarget,
                  "store file not read: {}; the store opens empty and never replaces it",
                  disk.problem);
        break;
      case DiskState::Damaged:
        log::warn(kLogTarget,
                  "store file cannot be read: {}; the store opens empty and the next save keeps "
                  "the file aside",
                  disk.problem);
        break;
    }
  }

  // Under the folder lock: reads the file as it is now, lays `pending` over it and writes the
  // result, which it returns.
  std::expected<Members, std::string> write_merged(const Changes& pending, bool cleared)
      TOLVERA_REQUIRES(save_mutex_) {
    auto lock = detail::FolderLock::acquire(path_.parent_path());
    if (!lock) return std::unexpected(lock.error());
    // No save of this file runs in any process now, so these are left by one that was killed.
    detail::remove_stale_temporaries(path_);
    detail::remove_stale_temporaries(detail::kept_copy_path(path_, 0));

    auto disk = read_disk(path_);
    switch (disk.kind) {
      case DiskState::Read:
      case DiskState::Missing:
        break;
      case DiskState::NotRegular:
        return std::unexpected(fmt::format("{}; it is not replaced", disk.problem));
      case DiskState::Damaged:
        if (auto kept = set_aside(disk.problem); !kept) return std::unexpected(kept.error());
        break;
    }
    Members result = cleared ? Members() : std::move(disk.members);
    apply(pending, result);

    std::string text;
    try {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [k, v] : result) object[k] = v;
      text = object.dump(2);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(fmt::format("cannot serialise {}: {}", path_.string(), e.what()));
    }
    auto written = detail::write_private_file(path_, text, detail::WriteMode::Replace,
                                              [this]() -> std::expected<void, std::string> {
                                                if (!save_fault_) return {};
                                                return save_fault_(path_);
                                              });
    if (!written) return std::unexpected(written.error());
    return result;
  }

  // A file that could not be read is never overwritten: it is moved aside whole (or, for a
  // store of secrets, deleted). Failing that, the save fails and the next one tries again.
  std::expected<void, std::string> set_aside(const std::string& problem)
      TOLVERA_REQUIRES(save_mutex_) {
    if (discard_unreadable_) {
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(
            fmt::format("cannot delete {}: {}", path_.string(), detail::errno_text(errno)));
      }
      log::warn(kLogTarget,
                "store file cannot be read: {}; deleted it, since a copy could hold "
                "secrets in clear",
                problem);
      return {};
    }
    auto aside = detail::move_aside(path_);
    if (!aside) {
      log::warn(kLogTarget,
                "store file cannot be read: {}; not saved, since it could not be kept "
                "aside: {}",
                problem, aside.error());
      return std::unexpected(aside.error());
    }
    log::warn(kLogTarget, "store file cannot be read: {}; its content is kept in {}", problem,
              aside->string());
    return {};
  }

  const std::filesystem::path path_;
  const KvSaveFault save_fault_;
  mutable Mutex data_mutex_;
  Mutex save_mutex_;
  Members members_ TOLVERA_GUARDED_BY(data_mutex_);
  Changes changes_ TOLVERA_GUARDED_BY(data_mutex_);  // made since the last save, nullopt removes
  bool cleared_ TOLVERA_GUARDED_BY(data_mutex_) = false;
  bool discard_unreadable_ TOLVERA_GUARDED_BY(save_mutex_) = false;
};

// The folder is resolved, the file's own name is not: a link in its place is no store file
// and must not lead the store to wherever it points.
std::filesystem::path absolute_key(const std::filesystem::path& file) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  if (ec) absolute = file;
  absolute = absolute.lexically_normal();
  auto folder = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return absolute;
  return (folder / absolute.filename()).lexically_normal();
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
    MutexLock lock(mutex_);
    if (closed_) return std::unexpected(std::string("the store facility has been closed"));
    auto [it, inserted] = stores_.try_emplace(key.string());
    if (inserted) it->second = std::make_shared<FileKvStore>(key, save_fault_);
    return it->second;
  }

  void close_path(const std::filesystem::path& file) override {
    auto key = absolute_key(file);
    MutexLock lock(mutex_);
    stores_.erase(key.string());
  }

  void close_all() override {
    MutexLock lock(mutex_);
    closed_ = true;
    stores_.clear();
  }

 private:
  const std::optional<std::filesystem::path> folder_;
  const KvSaveFault save_fault_;
  Mutex mutex_;
  bool closed_ TOLVERA_GUARDED_BY(mutex_) = false;
  std::map<std::string, std::shared_ptr<KvStore>> stores_ TOLVERA_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<StoreFolder> file_store_folder(std::optional<std::filesystem::path> folder,
                                               KvSaveFault save_fault) {
  return std::make_shared<FileStoreFolder>(std::move(folder), std::move(save_fault));
}

std::expected<std::filesystem::path, std::string> kv_store_keep_copy(
    const std::filesystem::path& file, std::string_view content) {
  auto lock = detail::FolderLock::acquire(file.parent_path());
  if (!lock) return std::unexpected(lock.error());
  return detail::copy_aside(file, content);
}

}  // namespace tolvera::platform
