#include "settings/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "base/text.hpp"
#include "platform/env.hpp"
#include "settings/device_names.hpp"
#include "settings/languages.hpp"

namespace tolvera {
namespace {

template <class T, std::size_t N>
bool one_of(const T& value, const T (&allowed)[N]) {
  return std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed);
}

void keep_or(std::string& value, std::initializer_list<std::string_view> allowed,
             std::string_view fallback) {
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end())
    value = std::string(fallback);
}

bool has_placeholder(std::string_view text) {
  for (auto marker : PLACEHOLDER_MARKERS)
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

// Clamped to 0..1 and rounded to two decimals, halves away from zero; `fallback` when not
// finite.
float level(float x, float fallback) {
  if (!std::isfinite(x)) return fallback;
  x = std::clamp(x, 0.0f, 1.0f);
  return std::round(x * 100.0f) / 100.0f;
}

std::optional<std::string> env_trimmed(const platform::Environment& env, const char* name) {
  auto v = env.var(name);
  if (!v) return std::nullopt;
  return std::string(trim(*v));
}

void normalize_call_capture(std::string& call_capture) {
  auto c = trim(call_capture);
  if (c.empty() || is_own_speaker_ref(c)) return;
  std::string_view n = c;
  if (n.size() >= 9 && n.starts_with("loopback:")) n.remove_prefix(9);
  if (is_virtual_device_name(n) && to_lower(n).find("voicemeeter") == std::string::npos)
    call_capture.clear();
}

void apply_environment(const platform::Environment& env, Settings& s) {
  if (auto url = env_trimmed(env, "VQ_SERVER_URL"); url && !url->empty()) {
    bool forced = env.var("VQ_FORCE_ENV").has_value();
    if (s.serverUrl.empty() || s.serverUrl.find("<pod>") != std::string::npos || forced)
      s.serverUrl = *url;
  }
  if (auto token = env_trimmed(env, "VQ_TOKEN"); token && trim(s.token).empty()) s.token = *token;
  if (auto voice = env_trimmed(env, "VQ_VOICE_ID");
      voice && !voice->empty() && trim(s.voiceId).empty())
    s.voiceId = *voice;
}

void normalize_languages(const platform::Environment& env, Settings& s) {
  std::string legacy = std::move(s.otherLang);
  s.otherLang.clear();
  if (s.otherLangs.empty() && !trim(legacy).empty()) s.otherLangs = {legacy};

  auto my = lang_or_os_default(env, s.myLang);
  s.otherLangs = other_langs_clean(std::move(s.otherLangs), my);

  auto target = lang_canonical(s.targetLang);
  if (is_supported_lang(target) && target != my &&
      (s.otherLangs.empty() || s.otherLangs.front() != target)) {
    std::erase(s.otherLangs, target);
    s.otherLangs.insert(s.otherLangs.begin(), target);
    if (s.otherLangs.size() > 3) s.otherLangs.resize(3);
  }

  if (s.otherLangs.empty())
    s.otherLangs = {default_other_lang(env, s)};
  else
    s.targetLang = s.otherLangs.front();
}

}  // namespace

std::vector<AppNotification> notifications_normalize(std::vector<AppNotification> list) {
  std::vector<AppNotification> kept;
  std::set<std::string, std::less<>> seen;
  for (auto& n : list) {
    if (trim(n.id).empty() || trim(n.kind).empty()) continue;
    if (n.id.size() > 200 || n.params.size() > 8) continue;
    if (!seen.insert(n.id).second) continue;
    kept.push_back(std::move(n));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const AppNotification& a, const AppNotification& b) { return a.at > b.at; });
  if (kept.size() > 50) kept.resize(50);
  return kept;
}

Settings settings_normalize(const platform::Environment& env, Settings s) {
  // A NaN volume would be written as null and make the stored record unreadable.
  s.monitor.volume = std::isnan(s.monitor.volume) ? monitor_settings_default().volume
                                                  : std::clamp(s.monitor.volume, 0.0f, 1.0f);
  keep_or(s.monitor.ear, {"left", "right", "both"}, "both");

  s.translateOut = true;
  s.callGate = true;
  s.gateMs = 300;
  s.micDevice.clear();
  s.phonesDevice.clear();

  s.micDevice = fix_double_encoded_name(s.micDevice);
  s.cableDevice = fix_double_encoded_name(s.cableDevice);
  s.phonesDevice = fix_double_encoded_name(s.phonesDevice);
  s.callCapture = fix_double_encoded_name(s.callCapture);
  if (!cable_playback_name_matches(s.cableDevice)) s.cableDevice = "CABLE Input";
  normalize_call_capture(s.callCapture);

  s.serverUrl = std::string(trim(s.serverUrl));
  apply_environment(env, s);
  s.token = std::string(trim(s.token));
  if (trim(s.sessionId).empty()) s.sessionId = "desktop";

  std::erase_if(s.voices, [](const VoiceEntry& v) {
    return trim(v.name).empty() || has_placeholder(v.name);
  });
  if (has_placeholder(s.account.name)) s.account.name.clear();

  keep_or(s.tourState, {"pending", "done"}, "");
  if (s.activation != "ptt") s.activation = "always";
  if (s.pttMode != "toggle") s.pttMode = "hold";
  s.pttReleaseMs = std::min<std::uint32_t>(s.pttReleaseMs, 3000);

  std::erase_if(s.pttKeys, [](const std::string& k) { return trim(k).empty(); });
  s.pttKeys.erase(std::unique(s.pttKeys.begin(), s.pttKeys.end()), s.pttKeys.end());

  s.barOpacity = std::clamp<std::uint8_t>(s.barOpacity, 40, 100);
  static constexpr std::uint32_t kCollapse[] = {0, 5, 15};
  static constexpr std::uint32_t kReminder[] = {0, 1, 5, 10};
  if (!one_of(s.barAutoCollapseS, kCollapse)) s.barAutoCollapseS = 5;
  if (!one_of(s.meetingReminderMin, kReminder)) s.meetingReminderMin = 5;
  if (!std::isfinite(s.barScale) || s.barScale < 0.5f || s.barScale > 2.0f) s.barScale = 1.0f;
  keep_or(s.barAnchor, {"top-center", "top-right", "free"}, "top-center");
  s.barCompact = (s.barCompact == "buttons" || s.barCompact == "none") ? "buttons" : "caption";
  keep_or(s.barAccent, {"green", "blue", "orange", "pink", "purple"}, "green");

  if (!s.myLang.empty() && !is_supported_lang(s.myLang)) s.myLang.clear();
  if (!is_supported_lang(s.targetLang)) s.targetLang = "en";
  if (s.roomVisibility != "public") s.roomVisibility = "private";
  if (s.voiceMode != "original") s.voiceMode = "translated";
  if (s.captionMode == "rooms") s.captionMode = "below";
  keep_or(s.captionMode, {"island", "left", "below", "free"}, "island");
  if (s.captionFree && (s.captionFree->width < 1 || s.captionFree->width > 20000 ||
                        s.captionFree->height < 1 || s.captionFree->height > 20000))
    s.captionFree.reset();
  s.cameraDelay.manualMs = std::min<std::uint32_t>(s.cameraDelay.manualMs, 4000);
  if (!is_ui_locale(s.uiLocale)) s.uiLocale.clear();

  s.notifications = notifications_normalize(std::move(s.notifications));
  s.originalBedLevel = level(s.originalBedLevel, 0.25f);
  s.captionLevel = level(s.captionLevel, 1.0f);

  normalize_languages(env, s);
  return s;
}

}  // namespace tolvera
