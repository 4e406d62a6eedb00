#include "settings/languages.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "platform/env.hpp"

namespace tolvera {

bool is_supported_lang(std::string_view code) {
  return std::find(SUPPORTED_LANGS.begin(), SUPPORTED_LANGS.end(), code) != SUPPORTED_LANGS.end();
}

bool is_ui_locale(std::string_view tag) {
  return std::find(UI_LOCALES.begin(), UI_LOCALES.end(), tag) != UI_LOCALES.end();
}

std::string lang_canonical(std::string_view code) {
  auto trimmed = trim(code);
  for (auto supported : SUPPORTED_LANGS)
    if (equals_ignore_ascii_case(trimmed, supported)) return std::string(supported);
  return to_lower(trimmed);
}

std::string os_lang_code(const platform::Environment& env) {
  std::string tag(trim(env.ui_language()));
  std::replace(tag.begin(), tag.end(), '_', '-');
  auto dash = tag.find('-');
  std::string primary = ascii_lower(tag.substr(0, dash));
  std::string region;
  if (dash != std::string::npos) {
    auto next = tag.find('-', dash + 1);
    region = tag.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
    for (char& c : region)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (primary == "pt" && region == "PT") return "pt-PT";
  return primary;
}

std::string lang_or_os_default(const platform::Environment& env, std::string_view myLang) {
  if (!myLang.empty()) return std::string(myLang);
  auto os = os_lang_code(env);
  return is_supported_lang(os) ? os : "pt";
}

std::string default_other_lang(const platform::Environment& env, const Settings& settings) {
  auto my = lang_or_os_default(env, settings.myLang);
  auto target = lang_canonical(settings.targetLang);
  if (is_supported_lang(target) && target != my) return target;
  return my == "en" ? "pt" : "en";
}

std::vector<std::string> other_langs_clean(std::vector<std::string> list, std::string_view my) {
  std::vector<std::string> kept;
  for (auto& entry : list) {
    auto code = lang_canonical(entry);
    if (!is_supported_lang(code) || code == my) continue;
    if (std::find(kept.begin(), kept.end(), code) != kept.end()) continue;
    kept.push_back(std::move(code));
  }
  if (kept.size() > 3) kept.resize(3);
  return kept;
}

std::vector<std::string> other_langs_filtered(const platform::Environment& env,
                                              const Settings& settings) {
  return other_langs_clean(settings.otherLangs, lang_or_os_default(env, settings.myLang));
}

nlohmann::json json_string_array(const std::vector<std::string>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace tolvera
