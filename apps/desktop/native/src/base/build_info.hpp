#pragma once
// Identity of this build, shared by the log file, the application context and the updater.

#include <string_view>

namespace tolvera {

inline constexpr std::string_view kProductName = "Tolvera Vozovidev";
inline constexpr std::string_view kAppVersion = TOLVERA_VERSION;
inline constexpr std::string_view kLibTarget = "tolvera_translate_lib";

}  // namespace tolvera
