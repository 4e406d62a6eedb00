#include "settings/record.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "settings/languages.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, kSettingsKeyedFields> kKeys = {
    "serverUrl",        "token",
    "sessionId",        "myLang",
    "translateOut",     "translateIn",
    "voiceId",          "voices",
    "micDevice",        "cableDevice",
    "phonesDevice",     "callCapture",
    "micAgc",           "noiseSuppression",
    "echoCancel",       "micRaw",
    "micGate",          "callGate",
    "gateMs",           "monitor",
    "startMinimized",   "activation",
    "pttKeys",          "pttMode",
    "pttReleaseMs",     "barPosition",
    "barPoint",         "barExpanded",
    "autostart",        "barOpacity",
    "barAutoCollapseS", "meetingReminderMin",
    "barScale",         "barAnchor",
    "barCompact",       "barAccent",
    "aiBadge",          "voiceMode",
    "captionMode",      "captionFree",
    "cameraDelay",      "account",
    "onboardingDone",   "onboardingSkipped",
    "tourState",        "targetLang",
    "roomVisibility",   "uiLocale",
    "notifications",    "hearOriginal",
    "originalBed",      "originalBedLevel",
    "captionLevel",     "otherLang",
    "otherLangs"};

constexpr std::size_t kTargetLang = 45;

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

std::string point_text(const std::optional<ScreenPoint>& p) {
  if (!p) return "null";
  std::string out = "[";
  append_int(out, p->x);
  out.push_back(',');
  append_int(out, p->y);
  out.push_back(']');
  return out;
}

std::string rect_text(const std::optional<ScreenRect>& r) {
  if (!r) return "null";
  std::string out = "[";
  append_int(out, r->x);
  out.push_back(',');
  append_int(out, r->y);
  out.push_back(',');
  append_int(out, r->width);
  out.push_back(',');
  append_int(out, r->height);
  out.push_back(']');
  return out;
}

std::string monitor_text(const MonitorSettings& m) {
  std::string out = "{";
  bool any = false;
  json_field_bool(out, any, "enabled", m.enabled);
  json_field_f32(out, any, "volume", m.volume);
  json_field_text(out, any, "ear", m.ear);
  out.push_back('}');
  return out;
}

std::string camera_delay_text(const CameraDelay& c) {
  std::string out = "{";
  bool any = false;
  json_field_bool(out, any, "enabled", c.enabled);
  json_field_bool(out, any, "auto", c.auto_);
  json_field_u64(out, any, "manualMs", c.manualMs);
  out.push_back('}');
  return out;
}

std::string account_text(const Account& a) {
  std::string out = "{";
  bool any = false;
  json_field_text(out, any, "name", a.name);
  json_field_text(out, any, "email", a.email);
  json_field_text(out, any, "plan", a.plan);
  json_field_u64(out, any, "usedMinutes", a.usedMinutes);
  json_field_u64(out, any, "quotaMinutes", a.quotaMinutes);
  json_field_u64(out, any, "renewsInDays", a.renewsInDays);
  out.push_back('}');
  return out;
}

std::string voices_text(const std::vector<VoiceEntry>& voices) {
  std::string out = "[";
  for (std::size_t i = 0; i < voices.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('{');
    bool any = false;
    json_field_text(out, any, "id", voices[i].id);
    json_field_text(out, any, "name", voices[i].name);
    json_field_text(out, any, "kind", voices[i].kind);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// ---- value form ----

json f32_value(float f) {
  if (!std::isfinite(f)) return nullptr;
  return static_cast<double>(f);
}

json i32_value(std::int32_t v) {
  if (v < 0) return static_cast<std::int64_t>(v);
  return static_cast<std::uint64_t>(v);
}

json point_value(const std::optional<ScreenPoint>& p) {
  if (!p) return nullptr;
  return json::array({i32_value(p->x), i32_value(p->y)});
}

json rect_value(const std::optional<ScreenRect>& r) {
  if (!r) return nullptr;
  return json::array({i32_value(r->x), i32_value(r->y), static_cast<std::uint64_t>(r->width),
                      static_cast<std::uint64_t>(r->height)});
}

json notification_value(const AppNotification& n) {
  json params = json::object();
  for (const auto& [k, v] : n.params) params[k] = v;
  json at = n.at < 0 ? json(n.at) : json(static_cast<std::uint64_t>(n.at));
  return json{{"id", n.id},
              {"kind", n.kind},
              {"at", std::move(at)},
              {"read", n.read},
              {"params", std::move(params)}};
}

}  // namespace

Account account_default() {
  return Account{};
}
MonitorSettings monitor_settings_default() {
  return MonitorSettings{};
}

Settings settings_defaults() {
  return Settings{};
}

std::optional<std::size_t> settings_field_index(std::string_view key) {
  if (key == "bridgeLang") return kTargetLang;
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return i;
  return std::nullopt;
}

void app_notifications_to_json(std::string& out, const std::vector<AppNotification>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& n = list[i];
    if (i) out.push_back(',');
    out.push_back('{');
    bool any = false;
    json_field_text(out, any, "id", n.id);
    json_field_text(out, any, "kind", n.kind);
    json_field_i64(out, any, "at", n.at);
    json_field_bool(out, any, "read", n.read);
    std::string params = "{";
    bool any_param = false;
    for (const auto& [k, v] : n.params) json_field_text(params, any_param, k, v);
    params.push_back('}');
    json_field_raw(out, any, "params", params);
    out.push_back('}');
  }
  out.push_back(']');
}

std::string settings_to_json_text(const Settings& s) {
  std::string out;
  out.reserve(2048);
  out.push_back('{');
  bool any = false;
  json_field_text(out, any, "serverUrl", s.serverUrl);
  json_field_text(out, any, "token", s.token);
  json_field_text(out, any, "sessionId", s.sessionId);
  json_field_text(out, any, "myLang", s.myLang);
  json_field_bool(out, any, "translateOut", s.translateOut);
  json_field_bool(out, any, "translateIn", s.translateIn);
  json_field_text(out, any, "voiceId", s.voiceId);
  json_field_raw(out, any, "voices", voices_text(s.voices));
  json_field_text(out, any, "micDevice", s.micDevice);
  json_field_text(out, any, "cableDevice", s.cableDevice);
  json_field_text(out, any, "phonesDevice", s.phonesDevice);
  json_field_text(out, any, "callCapture", s.callCapture);
  json_field_bool(out, any, "micAgc", s.micAgc);
  json_field_bool(out, any, "noiseSuppression", s.noiseSuppression);
  json_field_bool(out, any, "echoCancel", s.echoCancel);
  json_field_bool(out, any, "micRaw", s.micRaw);
  json_field_bool(out, any, "micGate", s.micGate);
  json_field_bool(out, any, "callGate", s.callGate);
  json_field_u64(out, any, "gateMs", s.gateMs);
  json_field_raw(out, any, "monitor", monitor_text(s.monitor));
  json_field_bool(out, any, "startMinimized", s.startMinimized);
  json_field_text(out, any, "activation", s.activation);
  json_field_str(out, any, "pttKeys", s.pttKeys);
  json_field_text(out, any, "pttMode", s.pttMode);
  json_field_u64(out, any, "pttReleaseMs", s.pttReleaseMs);
  json_field_raw(out, any, "barPosition", point_text(s.barPosition));
  json_field_raw(out, any, "barPoint", point_text(s.barPoint));
  json_field_bool(out, any, "barExpanded", s.barExpanded);
  json_field_bool(out, any, "autostart", s.autostart);
  json_field_u64(out, any, "barOpacity", s.barOpacity);
  json_field_u64(out, any, "barAutoCollapseS", s.barAutoCollapseS);
  json_field_u64(out, any, "meetingReminderMin", s.meetingReminderMin);
  json_field_f32(out, any, "barScale", s.barScale);
  json_field_text(out, any, "barAnchor", s.barAnchor);
  json_field_text(out, any, "barCompact", s.barCompact);
  json_field_text(out, any, "barAccent", s.barAccent);
  json_field_bool(out, any, "aiBadge", s.aiBadge);
  json_field_text(out, any, "voiceMode", s.voiceMode);
  json_field_text(out, any, "captionMode", s.captionMode);
  json_field_raw(out, any, "captionFree", rect_text(s.captionFree));
  json_field_raw(out, any, "cameraDelay", camera_delay_text(s.cameraDelay));
  json_field_raw(out, any, "account", account_text(s.account));
  json_field_bool(out, any, "onboardingDone", s.onboardingDone);
  json_field_bool(out, any, "onboardingSkipped", s.onboardingSkipped);
  json_field_text(out, any, "tourState", s.tourState);
  json_field_text(out, any, "targetLang", s.targetLang);
  json_field_text(out, any, "roomVisibility", s.roomVisibility);
  json_field_text(out, any, "uiLocale", s.uiLocale);
  std::string notifications;
  app_notifications_to_json(notifications, s.notifications);
  json_field_raw(out, any, "notifications", notifications);
  json_field_bool(out, any, "hearOriginal", s.hearOriginal);
  json_field_bool(out, any, "originalBed", s.originalBed);
  json_field_f32(out, any, "originalBedLevel", s.originalBedLevel);
  json_field_f32(out, any, "captionLevel", s.captionLevel);
  json_field_str(out, any, "otherLangs", s.otherLangs);
  out.push_back('}');
  return out;
}

std::expected<json, std::string> settings_to_value(const Settings& s) try {
  json v = json::object();
  v["serverUrl"] = s.serverUrl;
  v["token"] = s.token;
  v["sessionId"] = s.sessionId;
  v["myLang"] = s.myLang;
  v["translateOut"] = s.translateOut;
  v["translateIn"] = s.translateIn;
  v["voiceId"] = s.voiceId;
  json voices = json::array();
  for (const auto& e : s.voices)
    voices.push_back({{"id", e.id}, {"name", e.name}, {"kind", e.kind}});
  v["voices"] = std::move(voices);
  v["micDevice"] = s.micDevice;
  v["cableDevice"] = s.cableDevice;
  v["phonesDevice"] = s.phonesDevice;
  v["callCapture"] = s.callCapture;
  v["micAgc"] = s.micAgc;
  v["noiseSuppression"] = s.noiseSuppression;
  v["echoCancel"] = s.echoCancel;
  v["micRaw"] = s.micRaw;
  v["micGate"] = s.micGate;
  v["callGate"] = s.callGate;
  v["gateMs"] = s.gateMs;
  v["monitor"] = {{"enabled", s.monitor.enabled},
                  {"volume", f32_value(s.monitor.volume)},
                  {"ear", s.monitor.ear}};
  v["startMinimized"] = s.startMinimized;
  v["activation"] = s.activation;
  v["pttKeys"] = json_string_array(s.pttKeys);
  v["pttMode"] = s.pttMode;
  v["pttReleaseMs"] = s.pttReleaseMs;
  v["barPosition"] = point_value(s.barPosition);
  v["barPoint"] = point_value(s.barPoint);
  v["barExpanded"] = s.barExpanded;
  v["autostart"] = s.autostart;
  v["barOpacity"] = static_cast<std::uint64_t>(s.barOpacity);
  v["barAutoCollapseS"] = s.barAutoCollapseS;
  v["meetingReminderMin"] = s.meetingReminderMin;
  v["barScale"] = f32_value(s.barScale);
  v["barAnchor"] = s.barAnchor;
  v["barCompact"] = s.barCompact;
  v["barAccent"] = s.barAccent;
  v["aiBadge"] = s.aiBadge;
  v["voiceMode"] = s.voiceMode;
  v["captionMode"] = s.captionMode;
  v["captionFree"] = rect_value(s.captionFree);
  v["cameraDelay"] = {{"enabled", s.cameraDelay.enabled},
                      {"auto", s.cameraDelay.auto_},
                      {"manualMs", s.cameraDelay.manualMs}};
  v["account"] = {{"name", s.account.name},
                  {"email", s.account.email},
                  {"plan", s.account.plan},
                  {"usedMinutes", s.account.usedMinutes},
                  {"quotaMinutes", s.account.quotaMinutes},
                  {"renewsInDays", s.account.renewsInDays}};
  v["onboardingDone"] = s.onboardingDone;
  v["onboardingSkipped"] = s.onboardingSkipped;
  v["tourState"] = s.tourState;
  v["targetLang"] = s.targetLang;
  v["roomVisibility"] = s.roomVisibility;
  v["uiLocale"] = s.uiLocale;
  json notifications = json::array();
  for (const auto& n : s.notifications) notifications.push_back(notification_value(n));
  v["notifications"] = std::move(notifications);
  v["hearOriginal"] = s.hearOriginal;
  v["originalBed"] = s.originalBed;
  v["originalBedLevel"] = f32_value(s.originalBedLevel);
  v["captionLevel"] = f32_value(s.captionLevel);
  v["otherLangs"] = json_string_array(s.otherLangs);
  return v;
} catch (const std::exception& e) {
  return std::unexpected(std::string(e.what()));
}

}  // namespace tolvera
