#include "platform/kv_store.hpp"

#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "private_file.hpp"

namespace tolvera::platform {
namespace {

constexpr std::string_view kLogTarget = "tolvera_platform::kv_store";

std::mutex& fault_mutex() {
  static std::mutex m;
  return m;
}
KvSaveFault& fault_slot() {
  static KvSaveFault f;
  return f;
}

std::expected<void, std::string> run_save_fault(const std::filesystem::path& file) {
  KvSaveFault fault;
  {
    std::lock_guard lock(fault_mutex());
    fault = fault_slot();
  }
  if (!fault) return {};
  return fault(file);
}

class FileKvStore final : public KvStore {
 public:
  explicit FileKvStore(std::filesystem::path path) : path_(std::move(path)) { load(); }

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
                                              [this] { return run_save_fault(path_); });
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
    // The same parser as every other reader, so a stored text means the same value as it
    // would from a page. Its depth bound keeps copies of deeply nested values from recursing
    // past any real use; the size of the file is not its concern here.
    auto parsed = parse_json_text(
        *content, JsonLimits{.max_bytes = std::numeric_limits<std::size_t>::max()});
    if (!parsed || !parsed->is_object()) {
      keep_unreadable_ = true;
      return;
    }
    for (auto& [k, v] : parsed->items()) members_.insert_or_assign(k, std::move(v));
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
  mutable std::mutex data_mutex_;
  std::mutex save_mutex_;
  std::map<std::string, nlohmann::json, std::less<>> members_;
  bool keep_unreadable_ = false;  // guarded by save_mutex_ after construction
};

struct Registry {
  std::mutex mutex;
  bool closed = false;
  std::map<std::string, std::shared_ptr<KvStore>> stores;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::filesystem::path absolute_key(const std::filesystem::path& file) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(file, ec);
  if (ec) {
    p = std::filesystem::absolute(file, ec);
    if (ec) p = file;
  }
  return p.lexically_normal();
}

}  // namespace

std::expected<std::filesystem::path, std::string> kv_store_resolve(std::string_view file_name) {
  auto dir = config_dir();
  if (!dir) {
    return std::unexpected(std::string(
        "cannot determine the configuration folder (neither XDG_CONFIG_HOME nor HOME gives an "
        "absolute path)"));
  }
  return *dir / std::filesystem::path(std::string(file_name));
}

std::expected<std::shared_ptr<KvStore>, std::string> kv_store_open(std::string_view file_name) {
  auto file = kv_store_resolve(file_name);
  if (!file) return std::unexpected(file.error());
  return kv_store_open_path(*file);
}

std::expected<std::shared_ptr<KvStore>, std::string> kv_store_open_path(
    const std::filesystem::path& file) {
  auto key = absolute_key(file);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.closed) return std::unexpected(std::string("the store facility has been closed"));
  auto [it, inserted] = r.stores.try_emplace(key.string());
  if (inserted) it->second = std::make_shared<FileKvStore>(key);
  return it->second;
}

void kv_store_close_path(const std::filesystem::path& file) {
  auto key = absolute_key(file);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.stores.erase(key.string());
}

void kv_store_close_all() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = true;
  r.stores.clear();
}

void kv_store_reset_for_tests() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = false;
  r.stores.clear();
}

void kv_store_set_save_fault_for_tests(KvSaveFault fault) {
  std::lock_guard lock(fault_mutex());
  fault_slot() = std::move(fault);
}

}  // namespace tolvera::platform
