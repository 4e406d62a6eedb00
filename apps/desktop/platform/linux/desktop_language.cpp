#include <optional>
#include <string>
#include <string_view>

#include "process_env.hpp"

namespace tolvera::platform::detail {
namespace {

// "pt_BR.UTF-8@euro" -> "pt-BR"; nothing for "C", "POSIX", blanks and anything that is not
// a plain tag.
std::optional<std::string> locale_to_tag(std::string_view locale) {
  auto cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag;
  for (char c : locale) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return std::nullopt;
    tag.push_back(c == '_' ? '-' : c);
  }
  return tag;
}

}  // namespace

std::string os_ui_language() {
  // LANGUAGE is a colon-separated list of preferences; the others hold one locale each.
  if (auto list = env_var("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      if (auto tag = locale_to_tag(rest.substr(0, colon))) return *tag;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env_var(name))
      if (auto tag = locale_to_tag(*value)) return *tag;
  }
  return "en-US";
}

}  // namespace tolvera::platform::detail
