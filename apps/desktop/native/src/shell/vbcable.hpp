#pragma once
// The virtual microphone (the cable built in the user's sound server, audio/virtual_cable.hpp)
// and the product's own audio driver, which this build does not carry: install, relabel and
// status, from the pages and from the command line.
//
// Thread contract: no state. The install and relabel runs block for seconds (the server,
// the polls); the pages' commands run them on the blocking pool, the command line on its
// main thread.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices.hpp"
#include "audio/virtual_cable.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/sound_modules.hpp"

namespace tolvera {

// ---- The own audio driver ----

struct DriverStatus {
  bool supported = false;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> bundledVersion;
  bool updateAvailable = false;
  bool compatible = false;
  std::optional<uint32_t> latencyMs;
  bool micInUse = false;
  bool speakerInUse = false;
  std::optional<uint32_t> micUnderruns;
  std::string arch;
  bool needsApproval = false;
};

// Driver error kinds 0..7; this build only produces kDriverUnsupported.
inline constexpr uint8_t kDriverUnsupported = 5;
std::string_view driver_error_name(uint8_t kind);
std::string_view driver_error_code(uint8_t kind);

// "arm64" on an ARM machine, else "x64".
std::string_view camera_arch();

// "major.minor" of a bundle's VERSION text; none when it does not hold two numbers <= 65535.
std::optional<std::string> driver_bundle_version(std::string_view text);

// Looks for a driver bundle in TOLVERA_DRIVER_DIR, then <exe_dir>/resources/driver/windows/<arch>.
DriverStatus audio_driver_bundle(const platform::Environment& env,
                                 const std::optional<std::filesystem::path>& exe_dir);

// Members in ascending key order; absent ones null. `indent` 0: compact.
std::string driver_status_json(const DriverStatus& status, int indent);

nlohmann::json json_value_from_opt_string(const std::optional<std::string>& text);

// Always kDriverUnsupported.
uint8_t install_driver_blocking();

// The driver switches; none when no driver switch is present. Output goes to `out` and
// `err`; the exit code is the answer.
struct CliOutput {
  std::string out;
  std::string err;
};
std::optional<int> driver_cli_run(const std::vector<std::string>& args,
                                  const platform::Environment& env,
                                  const std::optional<std::filesystem::path>& exe_dir,
                                  CliOutput& output);
// The same on the process's own streams.
std::optional<int> driver_cli(const std::vector<std::string>& args);

// ---- The virtual cable ----

// What an install or relabel works on.
struct CableSystem {
  platform::SoundModules& modules;
  AudioDevices audio;
  CableConfigPlace place;
  platform::Clock& clock;
};

// Result of an install: kCableOk, or a failure kind 0..5 of the table below.
inline constexpr uint8_t kCableOk = 255;
inline constexpr uint8_t kCableFailed = 2;
std::string_view cable_failure_reason(uint8_t kind);
std::string_view cable_failure_code(uint8_t kind);

// Both ends of the virtual microphone are listed: an output that is the cable's playback end
// ("CABLE Input", "Tolvera Phone") and an input that is its capture end ("CABLE Output",
// "Tolvera Microfone"). One end alone is no microphone a calling program can use.
bool cable_ready(const DeviceReport& report);
bool vbcable_present(AudioDevices audio);

// Present already: kCableOk at once. Otherwise creates what is missing of the cable, writes it
// into the user's server configuration and waits up to 6 s for both of the product's own ends;
// a refusal of the server, or an end that does not appear, is kCableFailed with its text in
// the log, and nothing made by this call (module loads, configuration lines) stays behind.
uint8_t vbcable_install_run(CableSystem& system);

// Removes the cable and exactly what its install wrote.
std::expected<void, std::string> vbcable_uninstall_run(CableSystem& system);

// "ok", or "<reason> <code>", on one line; the exit code 0 or 10 + kind.
int install_virtual_mic_run(CableSystem& system, CliOutput& output);
// `--install-virtual-mic` on the session's sound server.
int install_virtual_mic_cli();

// ---- Endpoint labels ----

// The label an endpoint of a cable under its original names gets; none for any other.
std::optional<std::string> cable_relabel_name(bool playback, std::string_view description,
                                              std::string_view interface_name);

struct CableEndpoint {
  std::string description;
  std::string interface_name;
  bool playback = false;
  uint32_t owner_module = platform::kNoSoundModule;
};

// Cable endpoints among the server's: a description "<name> (<interface>)" with the original
// interface name, or the product's own cable. Monitors are not endpoints.
std::vector<CableEndpoint> scan_cable_endpoints(
    const std::vector<platform::SoundEndpoint>& endpoints);

enum class LabelOutcome { Ok, NotFound, Denied, Failed };
std::string_view label_outcome_name(LabelOutcome outcome);
int label_outcome_exit_code(LabelOutcome outcome);

// `--label-cable` (`--dry-run`): plans, prints and, unless a dry run, re-creates a cable
// found under the original names as the product's own. The exit code is the answer.
int label_cable_run(const std::vector<std::string>& args, CableSystem& system, CliOutput& output);
int label_cable_cli(const std::vector<std::string>& args);

}  // namespace tolvera
