#pragma once
// The first message of each translation-server session.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "settings/record.hpp"

namespace tolvera::platform {
class Environment;
}

namespace tolvera {

// `mode` is "out" (the user's speech) or "in" (the other party's). The object's members are
// in ascending key order. Asks `env` for the system language when myLang is empty.
nlohmann::json build_server_hello(const platform::Environment& env, const Settings& settings,
                                  std::string_view mode);

}  // namespace tolvera
