#include "shell/vbcable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/text.hpp"
#include "platform/linux/backends.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "tolvera_translate_lib::vbcable";
constexpr std::string_view kLabelLog = "tolvera_translate_lib::vbcable::label";
constexpr std::string_view kInterfaceName = "VB-Audio Virtual Cable";

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
  for (const auto& a : args)
    if (a == wanted) return true;
  return false;
}

// Decimal digits with an optional leading "+", within 32 bits.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

double tone_frequency(const std::vector<std::string>& args) {
  constexpr double kDefault = 1000;
  auto at = std::find(args.begin(), args.end(), "--driver-tone");
  if (at == args.end() || at + 1 == args.end()) return kDefault;
  std::string_view text = *(at + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefault;
  if (!(value >= 20 && value <= 20000)) return kDefault;
  return value;
}

std::string shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("1000");
}

void write_out(const CliOutput& output) {
  std::fwrite(output.out.data(), 1, output.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(output.err.data(), 1, output.err.size(), stderr);
  std::fflush(stderr);
}

// The session's own server and folders, for a command-line mode.
struct LinuxCable {
  std::shared_ptr<platform::Services> services = platform::linux_services();
  std::shared_ptr<platform::SoundModules> modules = platform::make_pulse_sound_modules();
  DeviceMemory memory;
  CableSystem system{*modules,
                     {services->audio(), memory},
                     {user_config_home(services->env()).value_or(fs::path())},
                     services->clock()};
};

// What one make_cable call made, for taking it back.
struct MadeCable {
  std::vector<uint32_t> modules;
  bool persisted = false;  // the lines in the user's configuration are this call's
};

// Creates the cable and writes it into the user's configuration; what it made is taken back
// when a later step fails.
std::expected<MadeCable, std::string> make_cable(CableSystem& system) {
  if (system.place.config_home.empty())
    return std::unexpected(std::string("no configuration folder (HOME is not set)"));
  auto kind = system.modules.server();
  if (!kind) return std::unexpected(kind.error());
  auto created = create_cable_modules(system.modules);
  if (!created) return std::unexpected(created.error());
  MadeCable made{std::move(*created)};
  auto persisted = persist_cable(kind->kind, system.place);
  if (!persisted) {
    unload_cable_modules(system.modules, made.modules);
    return std::unexpected(persisted.error());
  }
  made.persisted = *persisted;
  return made;
}

// Takes back exactly what make_cable made; nothing made before it or by others.
void unmake_cable(CableSystem& system, const MadeCable& made) {
  unload_cable_modules(system.modules, made.modules);
  if (!made.persisted) return;
  if (auto undone = unpersist_cable(system.place); !undone)
    log::warn(kLog, "[vbcable] undo: {}", undone.error());
}

// The product's own two ends are there (another program's "tolvera_phone" or a cable under
// other names does not count), and the audio host lists a usable pair.
bool own_cable_ready(CableSystem& system, CableEnds& ends) {
  auto endpoints = system.modules.endpoints();
  if (!endpoints) return false;
  ends = find_cable_ends(*endpoints);
  return cable_is_ours(ends) && vbcable_present(system.audio);
}

std::vector<CableEndpoint> scan_now(CableSystem& system) {
  auto endpoints = system.modules.endpoints();
  if (!endpoints) {
    log::warn(kLabelLog, "[vbcable] label: scan: {}", endpoints.error());
    return {};
  }
  return scan_cable_endpoints(*endpoints);
}

// Rescans until both kinds of endpoint are there, or the waits run out (none: NotFound).
std::optional<std::vector<CableEndpoint>> wait_for_endpoints(CableSystem& system,
                                                             std::vector<CableEndpoint> list) {
  const auto start = system.clock.now();
  for (;;) {
    bool playback = false, capture = false;
    for (const auto& e : list) (e.playback ? playback : capture) = true;
    if (playback && capture) return list;
    const auto elapsed = system.clock.now() - start;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 9) return list;
    if (list.empty() && elapsed > 3s) return std::nullopt;
    system.clock.sleep_for(500ms);
    list = scan_now(system);
  }
}

// Unloads what made the planned endpoints, then builds the product's own cable.
LabelOutcome recreate(CableSystem& system, const std::vector<CableEndpoint>& planned) {
  std::vector<uint32_t> owners;
  // Captures first: a source over a sink's monitor goes when the sink goes.
  for (bool playback : {false, true})
    for (const auto& e : planned) {
      if (e.playback != playback) continue;
      if (e.owner_module == platform::kNoSoundModule) {
        log::warn(kLabelLog, "[vbcable] label \"{}\": not made by a server module", e.description);
        return LabelOutcome::Failed;
      }
      if (std::find(owners.begin(), owners.end(), e.owner_module) == owners.end())
        owners.push_back(e.owner_module);
    }
  for (uint32_t owner : owners) {
    if (auto done = system.modules.unload(owner); !done) {
      log::warn(kLabelLog, "[vbcable] label: {}", done.error());
      return LabelOutcome::Failed;
    }
  }
  if (auto made = make_cable(system); !made) {
    log::warn(kLabelLog, "[vbcable] label: {}", made.error());
    return LabelOutcome::Failed;
  }
  for (const auto& e : planned)
    log::info(kLabelLog, "[vbcable] label: \"{}\" -> \"{}\"", e.description,
              e.playback ? kCablePlaybackLabel : kCableCaptureLabel);
  return LabelOutcome::Ok;
}

}  // namespace

// ---- The own audio driver ----

std::string_view driver_error_name(uint8_t kind) {
  static constexpr std::string_view kNames[] = {"missing",      "denied",       "blocked",
                                                "failed",       "notLoaded",    "unsupported",
                                                "removeFailed", "needsApproval"};
  return kind < std::size(kNames) ? kNames[kind] : "failed";
}

std::string_view driver_error_code(uint8_t kind) {
  static constexpr std::string_view kCodes[] = {"V-VA01", "V-VA02", "V-VA03", "V-VA04",
                                                "V-VA05", "V-VA06", "V-VA07", "V-VA08"};
  return kind < std::size(kCodes) ? kCodes[kind] : "V-VA04";
}

std::string_view camera_arch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

std::optional<std::string> driver_bundle_version(std::string_view text) {
  text = trim(text);
  const size_t dot = text.find('.');
  std::string_view major = text.substr(0, dot);
  std::string_view minor = "0";
  if (dot != std::string_view::npos) {
    minor = text.substr(dot + 1);
    minor = minor.substr(0, minor.find('.'));
  }
  auto ma = parse_u32(trim(major));
  auto mi = parse_u32(trim(minor));
  if (!ma || !mi || *ma > 65535 || *mi > 65535) return std::nullopt;
  return fmt::format("{}.{}", *ma, *mi);
}

DriverStatus audio_driver_bundle(const platform::Environment& env,
                                 const std::optional<fs::path>& exe_dir) {
  DriverStatus status;
  status.arch = std::string(camera_arch());
  std::vector<fs::path> candidates;
  if (auto dir = env.var("TOLVERA_DRIVER_DIR")) candidates.emplace_back(*dir);
  if (exe_dir) candidates.push_back(*exe_dir / "resources" / "driver" / "windows" / status.arch);
  for (const auto& dir : candidates) {
    if (!is_regular(dir / "tolvera_audio.inf") || !is_regular(dir / "tolvera_audio.sys")) continue;
    if (auto text = read_file(dir / "VERSION"))
      status.bundledVersion = driver_bundle_version(*text);
    break;
  }
  return status;
}

nlohmann::json json_value_from_opt_string(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::string driver_status_json(const DriverStatus& s, int indent) {
  auto opt_u32 = [](const std::optional<uint32_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json j = nlohmann::json::object();  // keys in ascending byte order
  j["arch"] = s.arch;
  j["bundledVersion"] = json_value_from_opt_string(s.bundledVersion);
  j["compatible"] = s.compatible;
  j["installed"] = s.installed;
  j["latencyMs"] = opt_u32(s.latencyMs);
  j["micInUse"] = s.micInUse;
  j["micUnderruns"] = opt_u32(s.micUnderruns);
  j["needsApproval"] = s.needsApproval;
  j["speakerInUse"] = s.speakerInUse;
  j["supported"] = s.supported;
  j["updateAvailable"] = s.updateAvailable;
  j["version"] = json_value_from_opt_string(s.version);
  return j.dump(indent > 0 ? indent : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

uint8_t install_driver_blocking() {
  return kDriverUnsupported;
}

std::optional<int> driver_cli_run(const std::vector<std::string>& args,
                                  const platform::Environment& env,
                                  const std::optional<fs::path>& exe_dir, CliOutput& output) {
  if (args.empty()) return std::nullopt;
  if (has_arg(args, "--install-driver") || has_arg(args, "--uninstall-driver")) {
    output.out += fmt::format("{} {}\n", driver_error_name(kDriverUnsupported),
                              driver_error_code(kDriverUnsupported));
    return 25;
  }
  if (has_arg(args, "--driver-status")) {
    const DriverStatus status = audio_driver_bundle(env, exe_dir);
    output.out += driver_status_json(status, 2) + "\n";
    return status.installed && status.compatible ? 0 : 1;
  }
  if (has_arg(args, "--driver-tone")) {
    output.out += fmt::format("tom de {} Hz por 10 s no Tolvera Microphone\n",
                              shortest(tone_frequency(args)));
    output.err += "driver Tolvera Audio não compilado (feature tolvera-driver)\n";
    return 1;
  }
  return std::nullopt;
}

std::optional<int> driver_cli(const std::vector<std::string>& args) {
  CliOutput output;
  std::optional<fs::path> exe_dir;
  if (auto exe = platform::executable_path()) exe_dir = exe->parent_path();
  auto code = driver_cli_run(args, *platform::process_environment(), exe_dir, output);
  write_out(output);
  return code;
}

// ---- The virtual cable ----

std::string_view cable_failure_reason(uint8_t kind) {
  static constexpr std::string_view kReasons[] = {"download", "denied",    "failed",
                                                  "restart",  "cancelled", "unsupported"};
  return kind < std::size(kReasons) ? kReasons[kind] : "failed";
}

std::string_view cable_failure_code(uint8_t kind) {
  static constexpr std::string_view kCodes[] = {"V-VB01", "V-VB02", "V-VB03",
                                                "V-VB04", "V-VB05", "V-VB06"};
  return kind < std::size(kCodes) ? kCodes[kind] : "V-VB03";
}

bool cable_ready(const DeviceReport& report) {
  auto listed = [](const std::vector<DeviceInfo>& devices, bool (*end)(std::string_view)) {
    return std::ranges::any_of(devices, [end](const DeviceInfo& d) {
      return is_virtual_device_name(d.name) && end(d.name);
    });
  };
  return listed(report.outputs, is_virtual_playback_name) &&
         listed(report.inputs, is_virtual_mic_name);
}

bool vbcable_present(AudioDevices audio) {
  return cable_ready(build_device_report(audio));
}

uint8_t vbcable_install_run(CableSystem& system) {
  if (vbcable_present(system.audio)) return kCableOk;
  auto made = make_cable(system);
  if (!made) {
    log::warn(kLog, "[vbcable] install: {}", made.error());
    return kCableFailed;
  }
  CableEnds ends;
  for (int i = 0; i < 12; ++i) {
    if (own_cable_ready(system, ends)) {
      log::info(kLog, "[vbcable] install: \"{}\" and \"{}\" ready", kCablePlaybackLabel,
                kCableCaptureLabel);
      return kCableOk;
    }
    system.clock.sleep_for(500ms);
  }
  if (ends.sink && ends.sink->description != kCablePlaybackLabel)
    log::warn(kLog, "[vbcable] install: the sink \"{}\" belongs to another program (\"{}\")",
              kCableSinkName, ends.sink->description);
  log::warn(kLog,
            "[vbcable] install: \"{}\" and \"{}\" did not both appear; what this install made "
            "is taken back",
            kCablePlaybackLabel, kCableCaptureLabel);
  unmake_cable(system, *made);
  return kCableFailed;
}

std::expected<void, std::string> vbcable_uninstall_run(CableSystem& system) {
  auto removed = remove_cable(system.modules);
  if (system.place.config_home.empty()) return removed;
  auto unpersisted = unpersist_cable(system.place);
  if (!removed) return removed;
  return unpersisted;
}

int install_virtual_mic_run(CableSystem& system, CliOutput& output) {
  const uint8_t result = vbcable_install_run(system);
  if (result == kCableOk) {
    output.out += "ok\n";
    return 0;
  }
  output.out += fmt::format("{} {}\n", cable_failure_reason(result), cable_failure_code(result));
  return 10 + result;
}

int install_virtual_mic_cli() {
  LinuxCable cable;
  CliOutput output;
  const int code = install_virtual_mic_run(cable.system, output);
  write_out(output);
  return code;
}

// ---- Endpoint labels ----

std::optional<std::string> cable_relabel_name(bool playback, std::string_view description,
                                              std::string_view interface_name) {
  if (!equals_ignore_ascii_case(trim(interface_name), kInterfaceName)) return std::nullopt;
  description = trim(description);
  if (playback && equals_ignore_ascii_case(description, "CABLE Input"))
    return std::string(kCablePlaybackLabel);
  if (!playback && equals_ignore_ascii_case(description, "CABLE Output"))
    return std::string(kCableCaptureLabel);
  return std::nullopt;
}

std::vector<CableEndpoint> scan_cable_endpoints(
    const std::vector<platform::SoundEndpoint>& endpoints) {
  std::vector<CableEndpoint> out;
  for (bool playback : {true, false})
    for (const auto& e : endpoints) {
      if (e.playback != playback || e.monitor) continue;
      CableEndpoint c{std::string(trim(e.description)), std::string(trim(e.product)), e.playback,
                      e.owner_module};
      // The interface name, where the description carries it, as "<name> (<interface>)".
      const std::string_view d = c.description;
      if (const size_t open = d.rfind(" ("); !d.empty() && d.back() == ')' && open != d.npos) {
        c.interface_name = std::string(trim(d.substr(open + 2, d.size() - open - 3)));
        c.description = std::string(trim(d.substr(0, open)));
      }
      const bool ours = e.name == (playback ? kCableSinkName : kCableSourceName);
      if (ours || equals_ignore_ascii_case(c.interface_name, kInterfaceName))
        out.push_back(std::move(c));
    }
  return out;
}

std::string_view label_outcome_name(LabelOutcome outcome) {
  switch (outcome) {
    case LabelOutcome::Ok:
      return "Ok";
    case LabelOutcome::NotFound:
      return "NotFound";
    case LabelOutcome::Denied:
      return "Denied";
    case LabelOutcome::Failed:
      return "Failed";
  }
  return "Failed";
}

int label_outcome_exit_code(LabelOutcome outcome) {
  switch (outcome) {
    case LabelOutcome::Ok:
      return 0;
    case LabelOutcome::NotFound:
      return 30;
    case LabelOutcome::Denied:
      return 31;
    case LabelOutcome::Failed:
      return 32;
  }
  return 32;
}

int label_cable_run(const std::vector<std::string>& args, CableSystem& system, CliOutput& output) {
  const bool dry_run = has_arg(args, "--dry-run");
  auto finish = [&output](LabelOutcome outcome) {
    output.out += fmt::format("{}\n", label_outcome_name(outcome));
    return label_outcome_exit_code(outcome);
  };
  auto endpoints = system.modules.endpoints();
  if (!endpoints) {
    log::warn(kLabelLog, "[vbcable] label: enumerator: {}", endpoints.error());
    return finish(LabelOutcome::Failed);
  }
  std::optional<std::vector<CableEndpoint>> list = scan_cable_endpoints(*endpoints);
  if (!dry_run) list = wait_for_endpoints(system, std::move(*list));
  if (!list || list->empty()) return finish(LabelOutcome::NotFound);
  std::vector<CableEndpoint> planned;
  for (const auto& e : *list) {
    auto label = cable_relabel_name(e.playback, e.description, e.interface_name);
    output.out += fmt::format("{} \"{}\" ({}) -> {}\n", e.playback ? "playback" : "capture",
                              e.description, e.interface_name, label.value_or("-"));
    if (label) planned.push_back(e);
  }
  if (dry_run || planned.empty()) return finish(LabelOutcome::Ok);
  return finish(recreate(system, planned));
}

int label_cable_cli(const std::vector<std::string>& args) {
  LinuxCable cable;
  CliOutput output;
  const int code = label_cable_run(args, cable.system, output);
  write_out(output);
  return code;
}

}  // namespace tolvera
