#include "settings/read.hpp"

#include "base/json/record.hpp"

namespace tolvera {
namespace {

const json::Record<Settings>& settings_record() {
  return json_record(std::type_identity<Settings>{});
}

}  // namespace

std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value) {
  return settings_record().read(value);
}

std::expected<Settings, std::string> settings_read_map(const nlohmann::json& object) {
  return settings_record().read_map(object);
}

std::expected<Settings, std::string> settings_read_seq(const nlohmann::json& array) {
  return settings_record().read_seq(array);
}

std::expected<Settings, std::string> settings_from_invoke_arg(std::string_view command,
                                                              std::string_view key,
                                                              const nlohmann::json& args) {
  return json::read_command_arg(command, key, args, settings_from_value);
}

std::expected<Account, std::string> account_from_value(const nlohmann::json& value) {
  return json::read_record<Account>(value);
}

std::expected<MonitorSettings, std::string> monitor_settings_from_value(
    const nlohmann::json& value) {
  return json::read_record<MonitorSettings>(value);
}

std::expected<CameraDelay, std::string> camera_delay_from_value(const nlohmann::json& value) {
  return json::read_record<CameraDelay>(value);
}

std::expected<AppNotification, std::string> app_notification_read(const nlohmann::json& value) {
  return json::read_record<AppNotification>(value);
}

std::expected<std::vector<VoiceEntry>, std::string> voice_entries_from_value(
    const nlohmann::json& value) {
  return json::Codec<std::vector<VoiceEntry>>::read(value);
}

std::expected<std::vector<AppNotification>, std::string> app_notifications_from_value(
    const nlohmann::json& value) {
  return json::Codec<std::vector<AppNotification>>::read(value);
}

}  // namespace tolvera
