#include "settings/store.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "json/read.hpp"
#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "platform/protect.hpp"
#include "settings/normalize.hpp"
#include "settings/read.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLog = "tolvera_translate_lib::settings";

// Copies every member of the store into "<file>.bad" unless such a copy exists already, so
// the user's unreadable settings survive the next save. Goes through the store facility so
// the copy is private and written atomically like the original.
void keep_unreadable_aside(platform::StoreFolder& folder, platform::KvStore& store) {
  auto aside = store.path();
  aside += ".bad";
  std::error_code ec;
  if (std::filesystem::exists(aside, ec) || ec) return;
  auto copy = folder.open_path(aside);
  if (!copy) return;
  for (auto& [key, value] : store.entries()) (*copy)->set(key, std::move(value));
  auto saved = (*copy)->save();
  folder.close_path(aside);
  if (saved)
    log::warn(kLog, "stored settings could not be read; using defaults, the old file is kept in {}",
              aside.string());
  else
    log::warn(kLog, "stored settings could not be read and could not be kept aside: {}",
              saved.error());
}

const json::RecordReader<Bounds>& bounds_reader() {
  static const auto reader = [] {
    json::RecordReader<Bounds> r("Bounds", [] { return Bounds{}; });
    r.field("x", &Bounds::x, json::read_i32)
        .required()
        .field("y", &Bounds::y, json::read_i32)
        .required()
        .field("w", &Bounds::w, json::read_u32)
        .required()
        .field("h", &Bounds::h, json::read_u32)
        .required()
        .field("maximized", &Bounds::maximized, json::read_bool);
    return r;
  }();
  return reader;
}

// Serialises read-modify-writes of "windows" within the process.
std::mutex& windows_member_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::mutex& settings_write_lock() {
  static std::mutex m;
  return m;
}

Settings settings_load(platform::App& app) {
  const platform::Services& services = app.services();
  auto store = services.store().open(kSettingsStoreFile);
  if (!store) {
    log::warn(kLog, "store unavailable, using defaults: {}", store.error());
    return settings_defaults();
  }
  auto stored = (*store)->get("settings");
  if (!stored) return settings_normalize(settings_defaults());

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
    keep_unreadable_aside(services.store(), **store);
    return settings_normalize(settings_defaults());
  }
  return settings_normalize(std::move(*settings));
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
  (*store)->set("settings", std::move(*value));
  return (*store)->save();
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
    std::lock_guard lock(windows_member_lock());
    auto windows = (*store)->get("windows");
    nlohmann::json object =
        windows && windows->is_object() ? std::move(*windows) : nlohmann::json::object();
    const auto& pos = *window.outerPosition;
    const auto& size = *window.outerSize;
    object[window.label] = {{"x", pos.x},
                            {"y", pos.y},
                            {"w", size.first},
                            {"h", size.second},
                            {"maximized", maximized}};
    (*store)->set("windows", std::move(object));
    (void)(*store)->save();
  } catch (const std::exception&) {
    // Nothing is reported to the window code.
  }
}

std::optional<Bounds> bounds_from_value(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  if (value.is_array() && value.size() != 4 && value.size() != 5) return std::nullopt;
  auto b = bounds_reader().read(value);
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
  return bounds_from_value(*it);
}

}  // namespace tolvera
