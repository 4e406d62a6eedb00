#include "settings/record.hpp"

#include <nlohmann/json.hpp>

#include "base/json/record.hpp"

namespace tolvera {
namespace {

using json::field;
using json::ReadResult;
using json::Value;

// Points and rectangles are tuples: arrays in both forms, never objects.
ReadResult<ScreenPoint> read_point(const Value& v) {
  json::TupleAccess t(v, 2, "a tuple of size 2");
  if (auto e = t.kind_error()) return std::unexpected(*e);
  auto x = t.next(json::read_i32);
  if (!x) return std::unexpected(x.error());
  auto y = t.next(json::read_i32);
  if (!y) return std::unexpected(y.error());
  if (auto done = t.finish(); !done) return std::unexpected(done.error());
  return ScreenPoint{*x, *y};
}

ReadResult<ScreenRect> read_rect(const Value& v) {
  json::TupleAccess t(v, 4, "a tuple of size 4");
  if (auto e = t.kind_error()) return std::unexpected(*e);
  auto x = t.next(json::read_i32);
  if (!x) return std::unexpected(x.error());
  auto y = t.next(json::read_i32);
  if (!y) return std::unexpected(y.error());
  auto w = t.next(json::read_u32);
  if (!w) return std::unexpected(w.error());
  auto h = t.next(json::read_u32);
  if (!h) return std::unexpected(h.error());
  if (auto done = t.finish(); !done) return std::unexpected(done.error());
  return ScreenRect{*x, *y, *w, *h};
}

ReadResult<std::optional<ScreenPoint>> read_optional_point(const Value& v) {
  return json::read_optional(v, read_point);
}

ReadResult<std::optional<ScreenRect>> read_optional_rect(const Value& v) {
  return json::read_optional(v, read_rect);
}

void write_optional_point(std::string& out, const std::optional<ScreenPoint>& p) {
  if (!p) {
    out.append("null");
    return;
  }
  out.push_back('[');
  json_write_i64(out, p->x);
  out.push_back(',');
  json_write_i64(out, p->y);
  out.push_back(']');
}

void write_optional_rect(std::string& out, const std::optional<ScreenRect>& r) {
  if (!r) {
    out.append("null");
    return;
  }
  out.push_back('[');
  json_write_i64(out, r->x);
  out.push_back(',');
  json_write_i64(out, r->y);
  out.push_back(',');
  json_write_u64(out, r->width);
  out.push_back(',');
  json_write_u64(out, r->height);
  out.push_back(']');
}

Value optional_point_value(const std::optional<ScreenPoint>& p) {
  if (!p) return nullptr;
  return Value::array({json::signed_value(p->x), json::signed_value(p->y)});
}

Value optional_rect_value(const std::optional<ScreenRect>& r) {
  if (!r) return nullptr;
  return Value::array({json::signed_value(r->x), json::signed_value(r->y),
                       json::unsigned_value(r->width), json::unsigned_value(r->height)});
}

constexpr json::Custom<std::optional<ScreenPoint>> kOptionalPoint{
    read_optional_point, write_optional_point, optional_point_value};
constexpr json::Custom<std::optional<ScreenRect>> kOptionalRect{
    read_optional_rect, write_optional_rect, optional_rect_value};

}  // namespace

const json::Record<Account>& json_record(std::type_identity<Account>) {
  using A = Account;
  static const json::Record<A> record{
      "Account",
      field("name", &A::name),
      field("email", &A::email),
      field("plan", &A::plan),
      field("usedMinutes", &A::usedMinutes),
      field("quotaMinutes", &A::quotaMinutes),
      field("renewsInDays", &A::renewsInDays),
  };
  return record;
}

const json::Record<MonitorSettings>& json_record(std::type_identity<MonitorSettings>) {
  using M = MonitorSettings;
  static const json::Record<M> record{
      "MonitorSettings",
      field("enabled", &M::enabled),
      field("volume", &M::volume),
      field("ear", &M::ear),
  };
  return record;
}

const json::Record<CameraDelay>& json_record(std::type_identity<CameraDelay>) {
  using C = CameraDelay;
  static const json::Record<C> record{
      "CameraDelay",
      field("enabled", &C::enabled),
      field("auto", &C::auto_),
      field("manualMs", &C::manualMs),
  };
  return record;
}

const json::Record<VoiceEntry>& json_record(std::type_identity<VoiceEntry>) {
  using V = VoiceEntry;
  static const json::Record<V> record{
      "VoiceEntry",
      field("id", &V::id).required(),
      field("name", &V::name).required(),
      field("kind", &V::kind),
  };
  return record;
}

const json::Record<AppNotification>& json_record(std::type_identity<AppNotification>) {
  using N = AppNotification;
  static const json::Record<N> record{
      "AppNotification",   field("id", &N::id),     field("kind", &N::kind),
      field("at", &N::at), field("read", &N::read), field("params", &N::params),
  };
  return record;
}

const json::Record<Settings>& json_record(std::type_identity<Settings>) {
  using S = Settings;
  static const json::Record<S> record{
      "Settings",
      field("serverUrl", &S::serverUrl),
      field("token", &S::token),
      field("sessionId", &S::sessionId),
      field("myLang", &S::myLang),
      field("translateOut", &S::translateOut),
      field("translateIn", &S::translateIn),
      field("voiceId", &S::voiceId),
      field("voices", &S::voices),
      field("micDevice", &S::micDevice),
      field("cableDevice", &S::cableDevice),
      field("phonesDevice", &S::phonesDevice),
      field("callCapture", &S::callCapture),
      field("micAgc", &S::micAgc),
      field("noiseSuppression", &S::noiseSuppression),
      field("echoCancel", &S::echoCancel),
      field("micRaw", &S::micRaw),
      field("micGate", &S::micGate),
      field("callGate", &S::callGate),
      field("gateMs", &S::gateMs),
      field("monitor", &S::monitor),
      field("startMinimized", &S::startMinimized),
      field("activation", &S::activation),
      field("pttKeys", &S::pttKeys),
      field("pttMode", &S::pttMode),
      field("pttReleaseMs", &S::pttReleaseMs),
      field("barPosition", &S::barPosition, kOptionalPoint),
      field("barPoint", &S::barPoint, kOptionalPoint),
      field("barExpanded", &S::barExpanded),
      field("autostart", &S::autostart),
      field("barOpacity", &S::barOpacity),
      field("barAutoCollapseS", &S::barAutoCollapseS),
      field("meetingReminderMin", &S::meetingReminderMin),
      field("barScale", &S::barScale),
      field("barAnchor", &S::barAnchor),
      field("barCompact", &S::barCompact),
      field("barAccent", &S::barAccent),
      field("aiBadge", &S::aiBadge),
      field("voiceMode", &S::voiceMode),
      field("captionMode", &S::captionMode),
      field("captionFree", &S::captionFree, kOptionalRect),
      field("cameraDelay", &S::cameraDelay),
      field("account", &S::account),
      field("onboardingDone", &S::onboardingDone),
      field("onboardingSkipped", &S::onboardingSkipped),
      field("tourState", &S::tourState),
      field("targetLang", &S::targetLang).alias("bridgeLang"),
      field("roomVisibility", &S::roomVisibility),
      field("uiLocale", &S::uiLocale),
      field("notifications", &S::notifications),
      field("hearOriginal", &S::hearOriginal),
      field("originalBed", &S::originalBed),
      field("originalBedLevel", &S::originalBedLevel),
      field("captionLevel", &S::captionLevel),
      field("otherLang", &S::otherLang).read_only(),
      field("otherLangs", &S::otherLangs),
  };
  return record;
}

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
  return json_record(std::type_identity<Settings>{}).field_index(key);
}

void app_notifications_to_json(std::string& out, const std::vector<AppNotification>& list) {
  json::Codec<std::vector<AppNotification>>::write_text(out, list);
}

std::string settings_to_json_text(const Settings& s) {
  std::string out;
  out.reserve(2048);
  json_record(std::type_identity<Settings>{}).write_text(out, s);
  return out;
}

std::expected<nlohmann::json, std::string> settings_to_value(const Settings& s) try {
  return json::record_value(s);
} catch (const std::exception& e) {
  return std::unexpected(std::string(e.what()));
}

}  // namespace tolvera
