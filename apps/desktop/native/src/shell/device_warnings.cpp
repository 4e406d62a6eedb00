#include "shell/device_warnings.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "audio/virtual_cable.hpp"
#include "base/build_info.hpp"
#include "engine/record.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

std::string warning(std::string_view key, std::string_view detail) {
  std::string out(key);
  out += kWarningSeparator;
  out += detail;
  return out;
}

// `virtual_key` when following the default could only find a virtual device.
void check_default(AudioDevices audio, AudioDirection direction, std::string_view error_key,
                   std::string_view virtual_key, std::vector<std::string>& out) {
  auto pick = follow_default_device(audio, direction, true);
  if (!pick) {
    out.push_back(warning(error_key, pick.error()));
    return;
  }
  std::string name = audio_device_name(audio.memory, pick->device);
  if (is_virtual_device_name(name)) out.push_back(warning(virtual_key, name));
}

// The virtual microphone has two ends: the output the run plays into and the input the calling
// program records. A missing end is the detail, by the name the cable gives it here, so the
// page can say in the user's language what is missing; another failure keeps its error.
void check_cable(AudioDevices audio, std::vector<std::string>& out) {
  const DeviceReport report = build_device_report(audio);
  const bool playback = std::ranges::any_of(
      report.outputs, [](const DeviceInfo& d) { return cable_playback_name_matches(d.name); });
  if (!playback) {
    out.push_back(warning("warn.cable", kCablePlaybackLabel));
    return;
  }
  auto cable = find_cable_output_device(audio);
  if (!cable) {
    out.push_back(warning("warn.cable", cable.error()));
    return;
  }
  if (std::string name = audio_device_name(audio.memory, *cable); !is_virtual_device_name(name)) {
    out.push_back(warning("warn.cableNotCable", name));
    return;
  }
  const bool capture = std::ranges::any_of(report.inputs, [](const DeviceInfo& d) {
    return is_virtual_mic_name(d.name) && is_virtual_device_name(d.name);
  });
  if (!capture) out.push_back(warning("warn.cable", kCableCaptureLabel));
}

}  // namespace

std::vector<std::string> check_devices_blocking(AudioDevices audio, const Settings& settings) {
  std::vector<std::string> out;
  check_default(audio, AudioDirection::Input, "warn.mic", "warn.micIsCable", out);
  check_cable(audio, out);
  check_default(audio, AudioDirection::Output, "warn.phones", "warn.phonesIsCable", out);
  if (settings.activation == "ptt" && settings.pttKeys.empty())
    out.push_back(warning("warn.pttNoKeys", ""));
  return out;
}

std::string virtual_audio_status_blocking(AudioDevices audio, const DriverStatus& driver) {
  const bool driver_ok = driver.installed && driver.compatible;
  bool mic_ready = driver_ok;
  // Before a cable exists, the name the install gives its capture end: the name the pages tell
  // the user to look for, and the one the calling program will list.
  std::string label(kCableCaptureLabel);
  if (driver_ok) {
    label = "Tolvera Microphone";
  } else {
    const DeviceReport report = build_device_report(audio);
    mic_ready = cable_ready(report);
    for (const auto& input : report.inputs) {
      if (is_virtual_mic_name(input.name) && is_virtual_device_name(input.name)) {
        label = strip_cable_suffix(input.name);
        break;
      }
    }
  }
  nlohmann::json status = nlohmann::json::object();  // keys in ascending byte order
  status["driver"] = driver_ok;
  status["driverInfo"] = nlohmann::json::parse(driver_status_json(driver, 0));
  status["micLabel"] = label;
  status["micReady"] = mic_ready;
  // The pages read the platform to choose their texts; this one is not the other system.
  status["platform"] = "linux";
  return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TranslationPauseGuard::TranslationPauseGuard(platform::App& app) : app_(app) {
  auto record = app.state<EngSlot>().existing();
  paused_ = record && engine_set_hold(*record, true, true);
  if (paused_) log::info(kLibTarget, "[mictest] tradução em pausa durante o teste");
}

TranslationPauseGuard::~TranslationPauseGuard() {
  if (!paused_) return;
  if (auto record = app_.state<EngSlot>().existing()) engine_set_hold(*record, false, false);
  log::info(kLibTarget, "[mictest] tradução de volta");
}

}  // namespace tolvera
