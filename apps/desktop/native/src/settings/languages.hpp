#pragma once
// Speech-language codes and interface locales, and the rules that pick the user's own and
// other languages from whatever a page, a stored record or the system gives.

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "settings/record.hpp"

namespace tolvera::platform {
class Environment;
}

namespace tolvera {

inline constexpr std::array<std::string_view, 27> SUPPORTED_LANGS = {
    "pt", "pt-PT", "en", "es", "it", "fr", "de", "nl", "tr", "zh", "ja", "ko", "ru", "pl",
    "uk", "sv",    "vi", "da", "nb", "hi", "ar", "el", "id", "cs", "fi", "ro", "hu"};

inline constexpr std::array<std::string_view, 16> UI_LOCALES = {
    "pt-BR", "en-US", "es", "fr",      "de", "it", "nl", "pl",
    "tr",    "ru",    "ja", "zh-Hans", "ko", "hi", "id", "ar"};

bool is_supported_lang(std::string_view code);  // exact
bool is_ui_locale(std::string_view tag);        // exact

// The table's own form of a code (trimmed, ASCII case ignored); otherwise the trimmed code
// lower-cased.
std::string lang_canonical(std::string_view code);

// The speech-language code of the system's interface language (env.ui_language(), asked at
// every call): "pt-PT" for Portuguese of Portugal, otherwise the language subtag alone. Need
// not be supported.
std::string os_lang_code(const platform::Environment& env);

// A non-empty myLang unchanged; for an empty one the system's code when supported, else "pt".
std::string lang_or_os_default(const platform::Environment& env, std::string_view myLang);

// The other language of outbound translation.
std::string default_other_lang(const platform::Environment& env, const Settings& settings);

// Canonical supported codes, none equal to `my`, no repeats, at most 3, input order kept.
std::vector<std::string> other_langs_clean(std::vector<std::string> list, std::string_view my);
std::vector<std::string> other_langs_filtered(const platform::Environment& env,
                                              const Settings& settings);

nlohmann::json json_string_array(const std::vector<std::string>& list);

}  // namespace tolvera
