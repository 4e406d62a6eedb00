#pragma once
// Identity of this build, shared by the log file, the application context and the updater,
// and the log targets of the application and its engine.

#include <string_view>

namespace tolvera {

inline constexpr std::string_view kProductName = "Tolvera Translate";
inline constexpr std::string_view kAppVersion = TOLVERA_VERSION;
// The log targets: the application's own lines, and the engine's (which audio's ducking
// shares, so a run's lines read in one place).
inline constexpr std::string_view kLibTarget = "tolvera_translate_lib";
inline constexpr std::string_view kEngineTarget = "tolvera_translate_lib::engine";

}  // namespace tolvera
