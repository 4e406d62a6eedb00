// Device lookup by name and default following.
#include "audio/devices.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "base/text.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::audio::devices";

// Capture endpoints that record the computer's own output rather than a microphone.
constexpr std::array<std::string_view, 5> kLoopbackInputMarkers = {
    "stereo mix", "mixagem est", "mezcla est", "what u hear", "wave out mix"};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool is_real_name(std::string_view name) {
  return !is_blank(name) && !is_virtual_device_name(name);
}

bool has_loopback_input_marker(std::string_view name) {
  const std::string lowered = to_lower(name);
  for (auto marker : kLoopbackInputMarkers)
    if (contains(lowered, marker)) return true;
  return false;
}

std::vector<NamedDevice> named_devices(DeviceMemory& memory,
                                       const std::vector<AudioDevicePtr>& devices) {
  std::vector<NamedDevice> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back({audio_device_name(memory, d), d});
  return out;
}

}  // namespace

std::string DeviceMemory::last_real_default(AudioDirection direction) const {
  MutexLock lock(mutex_);
  return direction == AudioDirection::Input ? input_ : output_;
}

void DeviceMemory::remember_real_default(AudioDirection direction, const std::string& name) {
  MutexLock lock(mutex_);
  (direction == AudioDirection::Input ? input_ : output_) = name;
}

bool DeviceMemory::first_unreadable_name() {
  MutexLock lock(mutex_);
  return !std::exchange(warned_, true);
}

AudioDevices audio_devices(platform::App& app) {
  return {app.services().audio(), app.state<DeviceMemory>()};
}

std::string audio_device_name(DeviceMemory& memory, const AudioDevicePtr& device) {
  std::expected<std::string, std::string> name =
      device ? device->name() : std::unexpected(std::string("no device"));
  if (name) return *name;
  if (memory.first_unreadable_name()) {
    log::warn(kLogTarget, "audio: device without a readable name, skipped ({})", name.error());
  }
  return {};
}

std::expected<AudioDevicePtr, std::string> find_audio_device(AudioDevices audio,
                                                             std::string_view name,
                                                             AudioDirection direction) {
  auto& host = audio.host;
  const std::string_view trimmed = trim(name);
  if (trimmed.empty()) {
    if (auto def = host.default_device(direction)) return def;
    return std::unexpected(
        fmt::format("nenhum dispositivo de {} padrão no sistema", direction_word(direction)));
  }
  auto devices = host.devices(direction);
  if (!devices) {
    return std::unexpected(fmt::format("não foi possível listar dispositivos de {}: {}",
                                       direction_word(direction), devices.error()));
  }
  const std::vector<NamedDevice> list = named_devices(audio.memory, *devices);
  const std::string wanted = to_lower(fix_double_encoded_name(trimmed));
  const std::string wanted_norm = normalize_device_name(wanted);

  std::vector<std::string> lowered, normalized;
  lowered.reserve(list.size());
  normalized.reserve(list.size());
  for (const auto& d : list) {
    lowered.push_back(to_lower(d.name));
    normalized.push_back(normalize_device_name(d.name));
  }
  for (int pass = 0; pass < 4; ++pass) {
    for (size_t i = 0; i < list.size(); ++i) {
      bool hit = false;
      switch (pass) {
        case 0:
          hit = lowered[i] == wanted;
          break;
        case 1:
          hit = normalized[i] == wanted_norm;
          break;
        case 2:
          hit = contains(lowered[i], wanted);
          break;
        case 3:
          hit = contains(normalized[i], wanted_norm);
          break;
      }
      if (hit) return list[i].device;
    }
  }
  return std::unexpected(
      fmt::format("nenhum dispositivo de {} parecido com \"{}\"", direction_word(direction), name));
}

std::expected<DefaultDevicePick, std::string> follow_default_device(AudioDevices audio,
                                                                    AudioDirection direction,
                                                                    bool pin) {
  auto& host = audio.host;
  AudioDevicePtr def = host.default_device(direction);
  const std::string def_name = def ? audio_device_name(audio.memory, def) : std::string();

  if (def && !is_virtual_device_name(def_name)) {
    if (!is_blank(def_name)) audio.memory.remember_real_default(direction, def_name);
    AudioDevicePtr chosen = def;
    if (pin) {
      if (auto id = def->id()) {
        if (auto devices = host.devices(direction)) {
          for (const auto& d : *devices) {
            auto other = d->id();
            if (other && *other == *id) {
              chosen = d;
              break;
            }
          }
        }
      }
    }
    return DefaultDevicePick{chosen, std::nullopt};
  }

  std::vector<NamedDevice> list;
  if (auto devices = host.devices(direction)) list = named_devices(audio.memory, *devices);
  const std::string remembered = audio.memory.last_real_default(direction);

  const NamedDevice* chosen = nullptr;
  if (is_real_name(remembered)) {
    for (const auto& d : list) {
      if (d.name == remembered) {
        chosen = &d;
        break;
      }
    }
    if (!chosen) {
      const std::string remembered_norm = normalize_device_name(remembered);
      for (const auto& d : list) {
        if (is_real_name(d.name) && normalize_device_name(d.name) == remembered_norm) {
          chosen = &d;
          break;
        }
      }
    }
  }
  if (!chosen) {
    for (const auto& d : list) {
      if (is_real_name(d.name) && !has_loopback_input_marker(d.name)) {
        chosen = &d;
        break;
      }
    }
  }
  if (!chosen) {
    for (const auto& d : list) {
      if (is_real_name(d.name)) {
        chosen = &d;
        break;
      }
    }
  }
  if (!chosen) {
    for (const auto& d : list) {
      if (d.name == def_name) {
        chosen = &d;
        break;
      }
    }
  }
  if (!chosen) {
    return std::unexpected(
        fmt::format("nenhum dispositivo de {} no sistema", direction_word(direction)));
  }
  std::optional<std::string> replaced;
  if (!def_name.empty() && def_name != chosen->name) replaced = def_name;
  return DefaultDevicePick{chosen->device, std::move(replaced)};
}

std::string current_device_name(AudioDevices audio, AudioDirection direction) {
  auto pick = follow_default_device(audio, direction, false);
  if (!pick) return {};
  return audio_device_name(audio.memory, pick->device);
}

std::pair<std::string, std::string> current_device_names(AudioDevices audio) {
  return {current_device_name(audio, AudioDirection::Input),
          current_device_name(audio, AudioDirection::Output)};
}

std::string_view direction_word(AudioDirection direction) {
  return direction == AudioDirection::Input ? "entrada" : "saída";
}

}  // namespace tolvera
