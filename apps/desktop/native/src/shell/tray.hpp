#pragma once
// The tray icon and its menu: its state, the refresh that makes it follow the engine, the
// phase and the pages, and the main-thread jobs through which everything else changes it.
// All reading and writing of the state happens on the main thread, under the Tray lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"
#include "platform/tray.hpp"
#include "shell/tray_icon.hpp"
#include "shell/tray_texts.hpp"

namespace tolvera {

// Menu identifiers, in menu order; "copy-link" is kept with them but never placed in the menu.
inline constexpr std::string_view kTrayLogin = "login", kTrayToggle = "toggle",
                                  kTrayCreateRoom = "create-room", kTrayJoinRoom = "join-room",
                                  kTrayCall = "call", kTrayShow = "show",
                                  kTraySettings = "settings", kTraySignOut = "sign-out",
                                  kTrayQuit = "quit", kTrayCopyLink = "copy-link";
inline constexpr std::string_view kTrayCallAccelerator = "Ctrl+Alt+L";

struct TrayIconLook {
  TrayTone tone = TrayTone::Off;
  bool light_theme = false;
};

struct TrayStatus {
  bool running = false;
  bool ready = false;
  bool signed_in = false;
};

struct TrayState {
  TrayState(std::shared_ptr<platform::TrayHost> tray_host, std::shared_ptr<platform::TrayIcon> icon,
            platform::App& application, TrayTexts texts, bool light_theme);

  const std::shared_ptr<platform::TrayHost> host;
  const std::shared_ptr<platform::TrayIcon> tray;
  platform::App& app;
  Guarded<TrayTexts> texts_in_force;
  Guarded<std::optional<std::string>> room_name;  // at most 80 characters
  Guarded<TrayIconLook> icon_look;
  Guarded<TrayStatus> status;
};

// Managed state: the tray, built by the setup hook; none before. `host` is the desktop's tray
// facility (none: the program runs without a tray).
struct Tray {
  explicit Tray(std::shared_ptr<platform::TrayHost> tray_host = nullptr)
      : host(std::move(tray_host)) {}
  const std::shared_ptr<platform::TrayHost> host;
  Mutex mutex;
  std::optional<TrayState> state TOLVERA_GUARDED_BY(mutex);
};

// "Tolvera — x" → "Tolvera 0.3.35 — x"; a text without the product word gets it in front.
std::string tooltip_with_version(std::string_view text);

TrayTexts tray_texts_current(TrayState& state);
// The desktop's interface language as a tag ("pt-BR"); "en-US" when it names none.
std::string os_ui_language(platform::App& app);

// The icon for `tone` at the scale of the island's monitor and the desktop's theme.
platform::TrayImage render_tray_icon(platform::App& app, platform::TrayHost& host, TrayTone tone);

// These run on the main thread with the Tray lock held (the state is reached through it).
void tray_refresh(TrayState& state, bool running);
void tray_apply_icon(TrayState& state, TrayTone tone);
void tray_apply_phase(TrayState& state, bool ready, bool signed_in);

// Main-thread jobs; each does nothing while the tray is not built. The result says whether the
// job was queued.
bool post_tray_refresh_job(platform::App& app, bool running);
bool tray_phase_update(platform::App& app, bool ready, bool signed_in, bool running);
bool tray_room_update(platform::App& app, std::optional<std::string> name);
bool tray_tone_update(platform::App& app, std::string tone);
bool tray_texts_update(platform::App& app, TrayTexts texts);
bool tray_post_message(platform::App& app, int32_t value, std::optional<std::string> message);

// Builds the icon and its menu (setup, on the main thread), stores the state, applies the
// phase with neither ready nor signed, and hands the engine its TrayNotifier. Without a tray
// host, or when no tray can be shown, the program runs on without one.
std::expected<void, std::string> build_tray(platform::App& app);
// The theme watch: every 4 s a main-thread check redraws the icon when the theme changed.
void theme_watch_task(platform::App& app);
void theme_watch_tick(platform::App& app);

}  // namespace tolvera
