#pragma once
// The command bodies of this build and the record readers of command arguments. The index is
// generated from commands.table into the dispatcher (shell/dispatcher.hpp); bodies join here
// as their subsystems land, each under a name the table lists.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/vcam/state.hpp"
#include "settings/record.hpp"
#include "shell/dispatcher.hpp"
#include "shell/windows.hpp"

namespace tolvera {

using CommandRecordReader = std::expected<void, std::string> (*)(const nlohmann::json&);

// The strict reader of a record argument; none for a record this build does not read yet
// (the dispatcher then accepts any object or array).
CommandRecordReader command_record_reader(std::string_view record);

// A click-through rectangle: {"x","y","w","h"} or an array of exactly those four numbers.
std::expected<HitRect, std::string> read_hit_rect(const nlohmann::json& value);

// Phase, window, island-bar, meeting, tray and dock commands.
void add_windows_commands(CommandBodies& bodies);
// Device, virtual microphone and own-driver commands (commands_audio.cpp).
void add_audio_commands(CommandBodies& bodies);
// Bodies by area, each in its own commands_<area>.cpp.
void add_settings_commands(CommandBodies& bodies);
// Saves `patch` over the stored settings as the page's "save_settings_patch" does, then
// applies and announces them; the saved record.
std::expected<Settings, std::string> apply_settings_patch(
    platform::App& app,
    const nlohmann::json& patch);                // settings, notifications, run-time values
void add_shell_commands(CommandBodies& bodies);  // links, clipboard, room controls, facts
void add_vault_commands(CommandBodies& bodies);
void add_call_commands(CommandBodies& bodies);  // call detection, ducking, original audio
// The desktop's sound settings (commands_sound.cpp).
void add_sound_commands(CommandBodies& bodies);
// The camera page's commands (commands_camera.cpp).
void add_camera_commands(CommandBodies& bodies);
// The preference commands' common tail; the camera's status after it.
VcamStatus vcam_prefs_update(VcamShared& shared, const std::function<void(Prefs&)>& change);
// Stores or clears the catalogue avatar's loop and id; the status follows.
void vcam_set_bank_avatar(VcamShared& shared, std::optional<std::shared_ptr<const AvatarLoop>> loop,
                          std::optional<std::string> id);
// The calibration, the speaker check's chime and the virtual-microphone probe
// (commands_calib.cpp).
void add_calib_commands(CommandBodies& bodies);
// The microphone and echo tests (commands_mictest.cpp).
void add_mictest_commands(CommandBodies& bodies);
// The first-sentence test (commands_first_test.cpp).
void add_first_test_commands(CommandBodies& bodies);

}  // namespace tolvera
