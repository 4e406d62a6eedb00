#pragma once
// What the tray's menu entries, its icon click and the call shortcut do, and the operations the
// menu shares with native commands.

#include <expected>
#include <string>
#include <string_view>

#include "platform/app_framework.hpp"
#include "platform/tray.hpp"

namespace tolvera {

class EngineRecord;

void on_tray_menu(platform::App& app, std::string_view id);
void on_tray_icon_click(platform::App& app, const platform::TrayClick& click);

// The settings panel in the island when signed in with the island present, else the window.
void open_settings_surface(platform::App& app);
void open_phone_panel(platform::App& app);
void show_settings_window(platform::App& app);

// The running room's share link, also put on the clipboard; or why not.
std::expected<std::string, std::string> room_share_link(platform::App& app);
// The share link for room `room`: `events_env` (TOLVERA_EVENTS_URL) when it is an http
// address, else the events site for the product's own web application, else that address.
std::string room_share_url(std::optional<std::string_view> events_env, std::string_view web_base,
                           std::string_view room);
// The running room's link id, else its room code; empty when no translation runs.
std::string current_room_id(EngineRecord& record);

void toggle_translation_task(platform::App& app);
void sign_out_confirmed(platform::App& app);

}  // namespace tolvera
