#include "shell/device_warnings.hpp"

#include <nlohmann/json.hpp>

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

// The virtual cable's playback endpoint is listed (the product's own driver does not exist
// on this system, so the cable is the only virtual microphone).
bool cable_present(const DeviceReport& report) {
  for (const auto& output : report.outputs)
    if (is_virtual_device_name(output.name) && is_virtual_playback_name(output.name)) return true;
  return false;
}

}  // namespace

std::vector<std::string> check_devices_blocking(AudioDevices audio, const Settings& settings) {
  std::vector<std::string> out;
  check_default(audio, AudioDirection::Input, "warn.mic", "warn.micIsCable", out);
  if (auto cable = find_cable_output_device(audio); !cable) {
    out.push_back(warning("warn.cable", cable.error()));
  } else if (std::string name = audio_device_name(audio.memory, *cable);
             !is_virtual_device_name(name)) {
    out.push_back(warning("warn.cableNotCable", name));
  }
  check_default(audio, AudioDirection::Output, "warn.phones", "warn.phonesIsCable", out);
  if (settings.activation == "ptt" && settings.pttKeys.empty())
    out.push_back(warning("warn.pttNoKeys", ""));
  return out;
}

std::string virtual_audio_status_blocking(AudioDevices audio) {
  // No own audio driver exists on Linux: it is never installed, so the cable decides.
  const bool driver = false;
  DeviceReport report = build_device_report(audio);
  bool mic_ready = driver || cable_present(report);
  std::string label = "CABLE Output";
  for (const auto& input : report.inputs) {
    if (is_virtual_mic_name(input.name) && is_virtual_device_name(input.name)) {
      label = strip_cable_suffix(input.name);
      break;
    }
  }
  // The value model keeps its keys in ascending order, as the pages have always read them.
  nlohmann::json status = {{"platform", "linux"},
                           {"micReady", mic_ready},
                           {"driver", driver},
                           {"micLabel", label},
                           {"driverInfo", {{"installed", false}, {"compatible", false}}}};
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
