#pragma once
// The one repair step every loaded and every saved Settings record passes: pinned fields,
// device names, environment overrides, clamps, enumeration fallbacks, placeholders, the
// notification list and the language fields.

#include <string_view>
#include <vector>

#include "settings/record.hpp"

namespace tolvera::platform {
class Environment;
}

namespace tolvera {

// Texts that mark template entries of voices and accounts, never real ones.
inline constexpr std::string_view PLACEHOLDER_MARKERS[] = {"[VOZES_DO_USUARIO]",
                                                           "[CONTA_DO_USUARIO]"};

// Reads VQ_SERVER_URL, VQ_FORCE_ENV, VQ_TOKEN and VQ_VOICE_ID of `env` on every call, and its
// interface language when myLang is empty.
Settings settings_normalize(const platform::Environment& env, Settings settings);

// Entries with blank id or kind, ids over 200 bytes, more than 8 params or an id seen earlier
// in the list are dropped; the rest sorted newest first (stable) and cut to 50.
std::vector<AppNotification> notifications_normalize(std::vector<AppNotification> list);

}  // namespace tolvera
