#include "settings/hello.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "settings/languages.hpp"

namespace tolvera {

nlohmann::json build_server_hello(const platform::Environment& env, const Settings& settings,
                                  std::string_view mode) {
  auto my = lang_or_os_default(env, settings.myLang);
  auto other = default_other_lang(env, settings);
  auto others = other_langs_filtered(env, settings);
  std::string first = others.empty() ? "auto" : others.front();
  bool out = mode == "out";

  nlohmann::json hello = nlohmann::json::object();
  hello["type"] = "hello";
  hello["session"] = settings.sessionId;
  hello["mode"] = mode;
  hello["src"] = out ? my : first;
  hello["dst"] = out ? other : my;
  if (out) {
    auto voice = trim(settings.voiceId);
    if (!voice.empty()) hello["voice"] = voice;
    hello["room_visibility"] = settings.roomVisibility;
  } else {
    if (others.size() >= 2) hello["src_langs"] = json_string_array(others);
    hello["passthrough"] = true;
  }
  hello["echo_guard"] = true;
  if (!settings.token.empty()) hello["token"] = settings.token;
  return hello;
}

}  // namespace tolvera
