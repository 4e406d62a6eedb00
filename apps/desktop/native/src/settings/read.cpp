#include "settings/read.hpp"

#include "json/read.hpp"

namespace tolvera {
namespace {

using json::RecordReader;
using json::Value;

json::ReadResult<ScreenPoint> read_point(const Value& v) {
  json::TupleAccess t(v, 2, "a tuple of size 2");
  if (auto e = t.kind_error()) return std::unexpected(*e);
  ScreenPoint p;
  auto x = t.next(json::read_i32);
  if (!x) return std::unexpected(x.error());
  auto y = t.next(json::read_i32);
  if (!y) return std::unexpected(y.error());
  if (auto done = t.finish(); !done) return std::unexpected(done.error());
  p.x = *x;
  p.y = *y;
  return p;
}

json::ReadResult<ScreenRect> read_rect(const Value& v) {
  json::TupleAccess t(v, 4, "a tuple of size 4");
  if (auto e = t.kind_error()) return std::unexpected(*e);
  ScreenRect r;
  auto x = t.next(json::read_i32);
  if (!x) return std::unexpected(x.error());
  auto y = t.next(json::read_i32);
  if (!y) return std::unexpected(y.error());
  auto w = t.next(json::read_u32);
  if (!w) return std::unexpected(w.error());
  auto h = t.next(json::read_u32);
  if (!h) return std::unexpected(h.error());
  if (auto done = t.finish(); !done) return std::unexpected(done.error());
  r = ScreenRect{*x, *y, *w, *h};
  return r;
}

json::ReadResult<std::optional<ScreenPoint>> read_optional_point(const Value& v) {
  return json::read_optional(v, read_point);
}

json::ReadResult<std::optional<ScreenRect>> read_optional_rect(const Value& v) {
  return json::read_optional(v, read_rect);
}

const RecordReader<Account>& account_reader() {
  static const auto reader = [] {
    RecordReader<Account> r("Account", account_default);
    r.field("name", &Account::name, json::read_string)
        .field("email", &Account::email, json::read_string)
        .field("plan", &Account::plan, json::read_string)
        .field("usedMinutes", &Account::usedMinutes, json::read_u32)
        .field("quotaMinutes", &Account::quotaMinutes, json::read_u32)
        .field("renewsInDays", &Account::renewsInDays, json::read_u32);
    return r;
  }();
  return reader;
}

const RecordReader<MonitorSettings>& monitor_reader() {
  static const auto reader = [] {
    RecordReader<MonitorSettings> r("MonitorSettings", monitor_settings_default);
    r.field("enabled", &MonitorSettings::enabled, json::read_bool)
        .field("volume", &MonitorSettings::volume, json::read_f32)
        .field("ear", &MonitorSettings::ear, json::read_string);
    return r;
  }();
  return reader;
}

const RecordReader<CameraDelay>& camera_delay_reader() {
  static const auto reader = [] {
    RecordReader<CameraDelay> r("CameraDelay", [] { return CameraDelay{}; });
    r.field("enabled", &CameraDelay::enabled, json::read_bool)
        .field("auto", &CameraDelay::auto_, json::read_bool)
        .field("manualMs", &CameraDelay::manualMs, json::read_u32);
    return r;
  }();
  return reader;
}

const RecordReader<VoiceEntry>& voice_reader() {
  static const auto reader = [] {
    RecordReader<VoiceEntry> r("VoiceEntry", [] { return VoiceEntry{}; });
    r.field("id", &VoiceEntry::id, json::read_string)
        .required()
        .field("name", &VoiceEntry::name, json::read_string)
        .required()
        .field("kind", &VoiceEntry::kind, json::read_string);
    return r;
  }();
  return reader;
}

const RecordReader<AppNotification>& notification_reader() {
  static const auto reader = [] {
    RecordReader<AppNotification> r("AppNotification", [] { return AppNotification{}; });
    r.field("id", &AppNotification::id, json::read_string)
        .field("kind", &AppNotification::kind, json::read_string)
        .field("at", &AppNotification::at, json::read_i64)
        .field("read", &AppNotification::read, json::read_bool)
        .field("params", &AppNotification::params, json::read_string_map);
    return r;
  }();
  return reader;
}

const RecordReader<Settings>& settings_reader() {
  using S = Settings;
  static const auto reader = [] {
    RecordReader<S> r("Settings", settings_defaults);
    r.field("serverUrl", &S::serverUrl, json::read_string)
        .field("token", &S::token, json::read_string)
        .field("sessionId", &S::sessionId, json::read_string)
        .field("myLang", &S::myLang, json::read_string)
        .field("translateOut", &S::translateOut, json::read_bool)
        .field("translateIn", &S::translateIn, json::read_bool)
        .field("voiceId", &S::voiceId, json::read_string)
        .field("voices", &S::voices, voice_entries_from_value)
        .field("micDevice", &S::micDevice, json::read_string)
        .field("cableDevice", &S::cableDevice, json::read_string)
        .field("phonesDevice", &S::phonesDevice, json::read_string)
        .field("callCapture", &S::callCapture, json::read_string)
        .field("micAgc", &S::micAgc, json::read_bool)
        .field("noiseSuppression", &S::noiseSuppression, json::read_bool)
        .field("echoCancel", &S::echoCancel, json::read_bool)
        .field("micRaw", &S::micRaw, json::read_bool)
        .field("micGate", &S::micGate, json::read_bool)
        .field("callGate", &S::callGate, json::read_bool)
        .field("gateMs", &S::gateMs, json::read_u32)
        .field("monitor", &S::monitor, monitor_settings_from_value)
        .field("startMinimized", &S::startMinimized, json::read_bool)
        .field("activation", &S::activation, json::read_string)
        .field("pttKeys", &S::pttKeys, json::read_string_list)
        .field("pttMode", &S::pttMode, json::read_string)
        .field("pttReleaseMs", &S::pttReleaseMs, json::read_u32)
        .field("barPosition", &S::barPosition, read_optional_point)
        .field("barPoint", &S::barPoint, read_optional_point)
        .field("barExpanded", &S::barExpanded, json::read_bool)
        .field("autostart", &S::autostart, json::read_bool)
        .field("barOpacity", &S::barOpacity, json::read_u8)
        .field("barAutoCollapseS", &S::barAutoCollapseS, json::read_u32)
        .field("meetingReminderMin", &S::meetingReminderMin, json::read_u32)
        .field("barScale", &S::barScale, json::read_f32)
        .field("barAnchor", &S::barAnchor, json::read_string)
        .field("barCompact", &S::barCompact, json::read_string)
        .field("barAccent", &S::barAccent, json::read_string)
        .field("aiBadge", &S::aiBadge, json::read_bool)
        .field("voiceMode", &S::voiceMode, json::read_string)
        .field("captionMode", &S::captionMode, json::read_string)
        .field("captionFree", &S::captionFree, read_optional_rect)
        .field("cameraDelay", &S::cameraDelay, camera_delay_from_value)
        .field("account", &S::account, account_from_value)
        .field("onboardingDone", &S::onboardingDone, json::read_bool)
        .field("onboardingSkipped", &S::onboardingSkipped, json::read_bool)
        .field("tourState", &S::tourState, json::read_string)
        .field("targetLang", &S::targetLang, json::read_string)
        .alias("bridgeLang")
        .field("roomVisibility", &S::roomVisibility, json::read_string)
        .field("uiLocale", &S::uiLocale, json::read_string)
        .field("notifications", &S::notifications, app_notifications_from_value)
        .field("hearOriginal", &S::hearOriginal, json::read_bool)
        .field("originalBed", &S::originalBed, json::read_bool)
        .field("originalBedLevel", &S::originalBedLevel, json::read_f32)
        .field("captionLevel", &S::captionLevel, json::read_f32)
        .field("otherLang", &S::otherLang, json::read_string)
        .field("otherLangs", &S::otherLangs, json::read_string_list);
    return r;
  }();
  return reader;
}

}  // namespace

std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value) {
  return settings_reader().read(value);
}

std::expected<Settings, std::string> settings_read_map(const nlohmann::json& object) {
  if (!object.is_object()) return std::unexpected(json::invalid_type(object, "a map"));
  return settings_reader().read_map(object);
}

std::expected<Settings, std::string> settings_read_seq(const nlohmann::json& array) {
  if (!array.is_array()) return std::unexpected(json::invalid_type(array, "a sequence"));
  return settings_reader().read_seq(array);
}

std::expected<Settings, std::string> settings_from_invoke_arg(std::string_view command,
                                                              std::string_view key,
                                                              const nlohmann::json& args) {
  return json::read_command_arg(command, key, args, settings_from_value);
}

std::expected<Account, std::string> account_from_value(const nlohmann::json& value) {
  return account_reader().read(value);
}

std::expected<MonitorSettings, std::string> monitor_settings_from_value(
    const nlohmann::json& value) {
  return monitor_reader().read(value);
}

std::expected<CameraDelay, std::string> camera_delay_from_value(const nlohmann::json& value) {
  return camera_delay_reader().read(value);
}

std::expected<AppNotification, std::string> app_notification_read(const nlohmann::json& value) {
  return notification_reader().read(value);
}

std::expected<std::vector<VoiceEntry>, std::string> voice_entries_from_value(
    const nlohmann::json& value) {
  return json::read_list(value, [](const Value& v) { return voice_reader().read(v); });
}

std::expected<std::vector<AppNotification>, std::string> app_notifications_from_value(
    const nlohmann::json& value) {
  return json::read_list(value, app_notification_read);
}

}  // namespace tolvera
