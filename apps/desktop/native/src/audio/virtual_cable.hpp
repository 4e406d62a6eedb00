#pragma once
// The virtual microphone built inside the user's sound server: a null sink the program plays
// into ("Tolvera Phone") and a source over its monitor that calling programs record from
// ("Tolvera Microfone"). Made from server modules at run time and kept across log-ins by a
// few lines in the user's own server configuration; nothing outside the user's folders is
// written.
//
// Module arguments are fixed texts: nothing a page or a user types reaches them.
//
// Thread contract: free functions, no state; each call blocks on the server or the files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/sound_modules.hpp"

namespace tolvera {

inline constexpr std::string_view kCableSinkName = "tolvera_phone";
inline constexpr std::string_view kCableSourceName = "tolvera_microfone";
inline constexpr std::string_view kCablePlaybackLabel = "Tolvera Phone";
inline constexpr std::string_view kCableCaptureLabel = "Tolvera Microfone";

struct CableModuleLoad {
  std::string module;
  std::string argument;
};

// The sink's load, then the source's.
std::vector<CableModuleLoad> cable_module_loads();

struct CableEnds {
  std::optional<platform::SoundEndpoint> sink;
  std::optional<platform::SoundEndpoint> source;
};

// The two ends among `endpoints`, by their server names.
CableEnds find_cable_ends(const std::vector<platform::SoundEndpoint>& endpoints);

// Loads whatever end is missing; the modules it loaded, in order (none when both existed).
// On a refusal, what this call made is unloaded again and the server's text is the error.
std::expected<std::vector<uint32_t>, std::string> create_cable_modules(
    platform::SoundModules& modules);
// The same; true when something was made.
std::expected<bool, std::string> create_cable(platform::SoundModules& modules);
// Unloads modules create_cable_modules loaded, the last first; failures are logged.
void unload_cable_modules(platform::SoundModules& modules, const std::vector<uint32_t>& made);

// Both ends are the product's own: its names with its descriptions. A sink of another
// program under the same name is not.
bool cable_is_ours(const CableEnds& ends);

// Unloads the modules that made either end; nothing to do is no error.
std::expected<void, std::string> remove_cable(platform::SoundModules& modules);

// Where the user's own server configuration lives.
struct CableConfigPlace {
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
  // What a new user script includes so that the server's own set-up still loads.
  std::filesystem::path system_script = "/etc/pulse/default.pa";
};

// The user's configuration folder from XDG_CONFIG_HOME (absolute) or HOME; none without either.
std::optional<std::filesystem::path> user_config_home(const platform::Environment& env);

std::filesystem::path pulse_user_script(const CableConfigPlace& place);
std::filesystem::path pipewire_cable_fragment(const CableConfigPlace& place);

// Makes the server load the cable at its next start: a fragment of its own for PipeWire; for
// PulseAudio a marked block appended to the user's script, or a new script that includes the
// system one. Idempotent: true when it wrote, false when the lines were there already.
std::expected<bool, std::string> persist_cable(platform::SoundServerKind kind,
                                               const CableConfigPlace& place);

// Takes back exactly what persist_cable wrote, in either form: an appended block is cut out
// (the file is as before, byte for byte), a script or fragment it created is deleted.
std::expected<void, std::string> unpersist_cable(const CableConfigPlace& place);

}  // namespace tolvera
