#pragma once
// Reading Settings and its nested records from JSON values: the stored member, merged
// patches and command arguments. Kinds and ranges only; normalisation repairs the rest.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "settings/record.hpp"

namespace tolvera {

// Object by key, array by position, any other kind "expected struct Settings".
std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value);
std::expected<Settings, std::string> settings_read_map(const nlohmann::json& object);
std::expected<Settings, std::string> settings_read_seq(const nlohmann::json& array);

// The argument `key` of the invocation of `command`, read as Settings (not normalised).
// The error is the command's error text "invalid args `...` for command `...`: ...".
std::expected<Settings, std::string> settings_from_invoke_arg(std::string_view command,
                                                              std::string_view key,
                                                              const nlohmann::json& args);

std::expected<Account, std::string> account_from_value(const nlohmann::json& value);
std::expected<MonitorSettings, std::string> monitor_settings_from_value(
    const nlohmann::json& value);
std::expected<CameraDelay, std::string> camera_delay_from_value(const nlohmann::json& value);
std::expected<AppNotification, std::string> app_notification_read(const nlohmann::json& value);
std::expected<std::vector<VoiceEntry>, std::string> voice_entries_from_value(
    const nlohmann::json& value);
std::expected<std::vector<AppNotification>, std::string> app_notifications_from_value(
    const nlohmann::json& value);

}  // namespace tolvera
