// The one description of the machine's audio endpoints, and the virtual microphone's
// playback side.
#include <nlohmann/json.hpp>

#include "audio/devices.hpp"

namespace tolvera {
namespace {

std::vector<DeviceInfo> list_direction(AudioDevices audio, AudioDirection direction,
                                       const std::string& default_name, bool has_default) {
  std::vector<DeviceInfo> out;
  auto devices = audio.host.devices(direction);
  if (!devices) return out;
  for (const auto& d : *devices) {
    std::string name = audio_device_name(audio.memory, d);
    if (name.empty()) continue;
    DeviceInfo info;
    info.isDefault = has_default && name == default_name;
    info.isCable = is_virtual_device_name(name);
    info.name = std::move(name);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

DeviceReport build_device_report(AudioDevices audio) {
  auto& host = audio.host;
  DeviceReport report;
  AudioDevicePtr def_in = host.default_device(AudioDirection::Input);
  AudioDevicePtr def_out = host.default_device(AudioDirection::Output);
  report.host = std::string(host.name());
  report.defaultInput = def_in ? audio_device_name(audio.memory, def_in) : std::string();
  report.defaultOutput = def_out ? audio_device_name(audio.memory, def_out) : std::string();
  report.loopbackSupported = host.loopback_supported();
  std::tie(report.systemMic, report.systemPhones) = current_device_names(audio);
  report.inputs =
      list_direction(audio, AudioDirection::Input, report.defaultInput, def_in != nullptr);
  report.outputs =
      list_direction(audio, AudioDirection::Output, report.defaultOutput, def_out != nullptr);
  return report;
}

std::string device_report_to_json_text(const DeviceReport& report, int indent) {
  auto infos = [](const std::vector<DeviceInfo>& list) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& d : list) {
      nlohmann::ordered_json entry;
      entry["name"] = d.name;
      entry["isDefault"] = d.isDefault;
      entry["isCable"] = d.isCable;
      array.push_back(std::move(entry));
    }
    return array;
  };
  nlohmann::ordered_json j;
  j["inputs"] = infos(report.inputs);
  j["outputs"] = infos(report.outputs);
  j["loopbackSupported"] = report.loopbackSupported;
  j["host"] = report.host;
  j["defaultInput"] = report.defaultInput;
  j["defaultOutput"] = report.defaultOutput;
  j["systemMic"] = report.systemMic;
  j["systemPhones"] = report.systemPhones;
  // Names come from the system and may hold invalid UTF-8; replace rather than fail.
  return j.dump(indent > 0 ? indent : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<AudioDevicePtr, std::string> find_cable_output_device(AudioDevices audio) {
  const DeviceReport report = build_device_report(audio);
  for (const auto& out : report.outputs) {
    if (cable_playback_name_matches(out.name)) {
      return find_audio_device(audio, out.name, AudioDirection::Output);
    }
  }
  return std::unexpected(std::string(
      "\"Tolvera Phone\" (CABLE Input) não encontrado: o microfone virtual não está instalado"));
}

}  // namespace tolvera
