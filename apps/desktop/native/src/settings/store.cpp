#include "settings/store.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/json/record.hpp"
#include "base/sync.hpp"
#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "platform/protect.hpp"
#include "settings/normalize.hpp"
#include "settings/read.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLog = "tolvera_translate_lib::settings";

// Keeps every member of the store as the newest copy of the file ("<file>.bad", older
// copies shifted up), so the user's unreadable settings survive the next save.
std::expected<std::filesystem::path, std::string> keep_unreadable_aside(platform::KvStore& store) {
  nlohmann::json object = nlohmann::json::object();
  for (auto& [key, value] : store.entries()) object[key] = std::move(value);
  std::string text;
  try {
    text = object.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return platform::kv_store_keep_copy(store.path(), text);
}

// Whether the stored record reads; its token is left out, since one that cannot be opened
// only loads empty.
bool stored_record_reads(nlohmann::json stored) {
  if (stored.is_object()) {
    auto token = stored.find("token");
    if (token != stored.end() && platform::is_protected_form(*token)) *token = "";
  }
  return settings_from_value(stored).has_value();
}

const json::Record<Bounds>& bounds_record() {
  static const json::Record<Bounds> record{
      "Bounds",
      json::field("x", &Bounds::x).required(),
      json::field("y", &Bounds::y).required(),
      json::field("w", &Bounds::w).required(),
      json::field("h", &Bounds::h).required(),
      json::field("maximized", &Bounds::maximized),
  };
  return record;
}

}  // namespace

// The locks of one folder's "settings.json". A file is shared by whoever opens its folder, so
// the locks are found by the folder's path rather than by the store object.
struct SettingsWriteLock::FolderLocks {
  Mutex record;
  Mutex windows;  // read-modify-writes of "windows"
};

namespace {

std::shared_ptr<SettingsWriteLock::FolderLocks> folder_locks(const platform::StoreFolder& folder) {
  using Locks = SettingsWriteLock::FolderLocks;
  // A folder that cannot be determined opens nothing; its writers share one entry all the same.
  std::filesystem::path key;
  if (auto path = folder.folder()) {
    std::error_code ec;
    key = std::filesystem::absolute(*path, ec).lexically_normal();
    if (ec) key = path->lexically_normal();
  }
  // Entries nobody holds are dropped: no writer is inside them, so a fresh lock serves.
  static Guarded<std::map<std::filesystem::path, std::weak_ptr<Locks>>> registry;
  auto held = registry.lock();
  std::erase_if(*held, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<Locks>& slot = (*held)[key];
  std::shared_ptr<Locks> locks = slot.lock();
  if (!locks) {
    locks = std::make_shared<Locks>();
    slot = locks;
  }
  return locks;
}

}  // namespace

SettingsWriteLock::SettingsWriteLock(const platform::StoreFolder& folder)
    : locks_(folder_locks(folder)) {
  locks_->record.lock();
}

SettingsWriteLock::SettingsWriteLock(platform::App& app)
    : SettingsWriteLock(app.services().store()) {}

SettingsWriteLock::~SettingsWriteLock() {
  locks_->record.unlock();
}

Settings settings_load(platform::App& app) {
  const platform::Services& services = app.services();
  auto store = services.store().open(kSettingsStoreFile);
  if (!store) {
    log::warn(kLog, "store unavailable, using defaults: {}", store.error());
    return settings_defaults();
  }
  auto stored = (*store)->get("settings");
  if (!stored) return settings_normalize(services.env(), settings_defaults());

  if (stored->is_object()) {
    auto token = stored->find("token");
    if (token != stored->end() && platform::is_protected_form(*token)) {
      auto plain = services.protection().unprotect(*token);
      if (!plain) {
        // Another machine's key or damaged data: keep everything else the user had.
        log::warn(kLog, "stored token could not be unprotected, loading without it: {}",
                  plain.error());
        *token = "";
      } else {
        *token = std::move(*plain);
      }
    }
  }
  auto settings = settings_from_value(*stored);
  if (!settings) {
    // A copy that cannot be made now is made by the next save, before it replaces the record.
    auto kept = keep_unreadable_aside(**store);
    if (kept) {
      log::warn(
          kLog,
          "stored settings could not be read ({}); using defaults, the old file is kept in {}",
          settings.error(), kept->string());
    } else {
      log::warn(kLog, "stored settings could not be read ({}) and could not be kept aside: {}",
                settings.error(), kept.error());
    }
    return settings_normalize(services.env(), settings_defaults());
  }
  return settings_normalize(services.env(), std::move(*settings));
}

std::expected<void, std::string> settings_save(platform::App& app, const Settings& settings) {
  const platform::Services& services = app.services();
  auto store = services.store().open(kSettingsStoreFile);
  if (!store) return std::unexpected(store.error());
  auto value = settings_to_value(settings);
  if (!value) return std::unexpected(value.error());
  auto& token = (*value)["token"];
  if (token.is_string() && !token.get_ref<const std::string&>().empty()) {
    auto protected_form = services.protection().protect(token.get_ref<const std::string&>());
    if (protected_form) {
      token = std::move(*protected_form);
    } else {
      log::warn(kLog, "account token could not be protected and is not stored: {}",
                protected_form.error());
      token = "";
    }
  }
  std::optional<nlohmann::json> previous = (*store)->get("settings");
  // An unreadable record is never replaced before a copy of it exists.
  if (previous && !stored_record_reads(*previous)) {
    auto kept = keep_unreadable_aside(**store);
    if (!kept) {
      return std::unexpected(fmt::format(
          "the stored settings could not be read and could not be kept aside: {}", kept.error()));
    }
  }
  (*store)->set("settings", std::move(*value));
  auto saved = (*store)->save();
  if (!saved) {
    // A refused record is not applied: later loads and the next save of any member see the
    // record as it was.
    if (previous)
      (*store)->set("settings", std::move(*previous));
    else
      (*store)->remove("settings");
  }
  return saved;
}

std::expected<void, std::string> emit_settings(platform::App& app, const Settings& settings) {
  return app.emit("vq://settings", settings_to_json_text(settings));
}

void save_window_bounds(platform::StoreFolder& folder, const WindowState& window) {
  if (!window.outerPosition || !window.outerSize) return;
  bool maximized = window.maximized.value_or(false);
  auto store = folder.open(kSettingsStoreFile);
  if (!store) return;
  try {
    auto locks = folder_locks(folder);
    MutexLock lock(locks->windows);
    auto windows = (*store)->get("windows");
    nlohmann::json object =
        windows && windows->is_object() ? std::move(*windows) : nlohmann::json::object();
    const auto& pos = *window.outerPosition;
    const auto& size = *window.outerSize;
    object[window.label] =
        bounds_record().to_value(Bounds{pos.x, pos.y, size.first, size.second, maximized});
    (*store)->set("windows", std::move(object));
    (void)(*store)->save();
  } catch (const std::exception&) {
    // Nothing is reported to the window code.
  }
}

namespace {

// Finds whether the entry `label` of the object "windows" names a member twice. Follows the
// value model's reading of repeated keys: the last "windows", and the last entry in it, count.
class RepeatedMemberScan : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RepeatedMemberScan(std::string_view label) : label_(label) {}
  bool repeated() const { return repeated_; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    open(roles_.empty() ? Role::Root : pending_);
    return true;
  }
  bool key(string_t& key) override {
    switch (roles_.back()) {
      case Role::Root:
        pending_ = key == "windows" ? Role::Windows : Role::Other;
        break;
      case Role::Windows:
        pending_ = key == label_ ? Role::Entry : Role::Other;
        break;
      case Role::Entry:
        if (!keys_.insert(key).second) repeated_ = true;
        pending_ = Role::Other;
        break;
      case Role::Other:
        pending_ = Role::Other;
        break;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open(pending_ == Role::Entry ? Role::Entry : Role::Other);
    roles_.back() = Role::Other;  // an array has no members
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    repeated_ = false;
    return false;
  }

 private:
  enum class Role { Root, Windows, Entry, Other };

  void open(Role role) {
    if (role == Role::Entry) {
      keys_.clear();
      repeated_ = false;
    }
    roles_.push_back(role);
    pending_ = Role::Other;
  }
  bool close() {
    roles_.pop_back();
    return true;
  }
  bool scalar() {
    if (pending_ == Role::Entry) repeated_ = false;
    pending_ = Role::Other;
    return true;
  }

  std::string_view label_;
  std::vector<Role> roles_;
  Role pending_ = Role::Other;
  std::set<std::string> keys_;
  bool repeated_ = false;
};

std::optional<std::string> read_store_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > platform::kKvStoreMaxFileBytes) return std::nullopt;
  }
  return text;
}

bool entry_repeats_a_member(std::string_view text, std::string_view label) {
  RepeatedMemberScan scan(label);
  try {
    (void)nlohmann::json::sax_parse(text, &scan);
  } catch (const std::exception&) {
    return false;
  }
  return scan.repeated();
}

}  // namespace

std::optional<Bounds> bounds_from_value(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  if (value.is_array() && value.size() != 4 && value.size() != 5) return std::nullopt;
  auto b = bounds_record().read(value);
  if (!b) return std::nullopt;
  return *b;
}

std::optional<Bounds> load_window_bounds(platform::StoreFolder& folder, std::string_view label) {
  auto store = folder.open(kSettingsStoreFile);
  if (!store) return std::nullopt;
  auto windows = (*store)->get("windows");
  if (!windows || !windows->is_object()) return std::nullopt;
  auto it = windows->find(label);
  if (it == windows->end()) return std::nullopt;
  // The store's values keep the last of a repeated member, so the file itself tells.
  if (auto text = read_store_text((*store)->path()); text && entry_repeats_a_member(*text, label))
    return std::nullopt;
  return bounds_from_value(*it);
}

}  // namespace tolvera
