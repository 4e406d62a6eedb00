#pragma once
// The store file "settings.json": the Settings record under "settings" (its token protected
// at rest), saved window rectangles under "windows", and members owned by others (such as
// "duckRestore") left untouched. Every save of a record reaches the pages as "vq://settings".
//
// A change follows one pattern: take a SettingsWriteLock, settings_load, change the copy,
// (normalise when it came from a page), settings_save, release, then emit_settings.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"
#include "platform/services.hpp"
#include "settings/record.hpp"

namespace tolvera {

inline constexpr std::string_view kSettingsStoreFile = "settings.json";

// Held by every read-modify-write of the record from before its load until after its save.
// One lock per store folder, shared by every store on that folder in the process, so writers
// of two folders never wait for each other. Not re-entrant; emit after releasing it.
class SettingsWriteLock {
 public:
  explicit SettingsWriteLock(platform::App& app);
  // The lock is held from here to the destructor, which clang cannot follow through the
  // shared pointer; there is no guarded member for it to check anyway, only the file.
  explicit SettingsWriteLock(const platform::StoreFolder& folder) TOLVERA_NO_THREAD_SAFETY_ANALYSIS;
  ~SettingsWriteLock() TOLVERA_NO_THREAD_SAFETY_ANALYSIS;
  SettingsWriteLock(const SettingsWriteLock&) = delete;
  SettingsWriteLock& operator=(const SettingsWriteLock&) = delete;

  struct FolderLocks;

 private:
  std::shared_ptr<FolderLocks> locks_;
};

// A fresh, normalised record. Never fails: an unavailable store gives the plain defaults, an
// absent or unreadable member the normalised defaults. An unreadable member is copied aside
// once ("settings.json.bad") before anything can overwrite it, and a stored token that cannot
// be unprotected loads as empty while the rest of the record still loads.
Settings settings_load(platform::App& app);

// Stores the record as given (callers normalise first). A token that cannot be protected is
// stored empty, never in clear. The error is a display text.
std::expected<void, std::string> settings_save(platform::App& app, const Settings& settings);

// Sends "vq://settings" with the compact text of the record to every window.
std::expected<void, std::string> emit_settings(platform::App& app, const Settings& settings);

// The saved outer rectangle of a window, in physical pixels.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool maximized = false;
  bool operator==(const Bounds&) const = default;
};

// What the window code could learn about a window; an empty query result means the query
// failed.
struct WindowState {
  std::string label;
  std::optional<ScreenPoint> outerPosition;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> outerSize;  // width, height
  std::optional<bool> maximized;
};

// Saves the window's rectangle under its label in "windows", keeping other labels. Never
// fails: every failure leaves the file as it was, without a trace.
void save_window_bounds(platform::StoreFolder& folder, const WindowState& window);

// A stored entry of "windows": an object with x, y, w, h (maximized optional) or an array of
// four or five elements. Anything else means no saved rectangle.
std::optional<Bounds> bounds_from_value(const nlohmann::json& value);

// The saved rectangle of `label`, if any.
std::optional<Bounds> load_window_bounds(platform::StoreFolder& folder, std::string_view label);

}  // namespace tolvera
