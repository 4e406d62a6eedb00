#pragma once
// Finding audio devices: by the name the user or the program gives, or by following the
// system default without ever taking a virtual cable for the user's own device; and the
// device report. The name predicates are in device_names.hpp.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"
#include "platform/audio.hpp"
#include "settings/device_names.hpp"  // IWYU pragma: export

namespace tolvera {

using platform::AudioDevicePtr;
using platform::AudioDirection;

// ---- Device lookup and default following ----

// What the device rules remember between calls: the last real default of each direction and
// whether an unreadable name was warned about. One per application (a managed state), so a
// test starts with none.
class DeviceMemory {
 public:
  std::string last_real_default(AudioDirection direction) const;
  void remember_real_default(AudioDirection direction, const std::string& name);
  // True only the first time.
  bool first_unreadable_name();

 private:
  mutable Mutex mutex_;
  std::string input_ TOLVERA_GUARDED_BY(mutex_);
  std::string output_ TOLVERA_GUARDED_BY(mutex_);
  bool warned_ TOLVERA_GUARDED_BY(mutex_) = false;
};

// The host the rules look at and the memory they keep; cheap to copy.
struct AudioDevices {
  platform::AudioHost& host;
  DeviceMemory& memory;
};

// The application's host and memory.
AudioDevices audio_devices(platform::App& app);

struct NamedDevice {
  std::string name;
  AudioDevicePtr device;
};

struct DefaultDevicePick {
  AudioDevicePtr device;
  std::optional<std::string> replacedVirtual;
};

// Direction word used in messages: "entrada" or "saída".
std::string_view direction_word(AudioDirection direction);

std::expected<AudioDevicePtr, std::string> find_audio_device(AudioDevices audio,
                                                             std::string_view name,
                                                             AudioDirection direction);
std::expected<DefaultDevicePick, std::string> follow_default_device(AudioDevices audio,
                                                                    AudioDirection direction,
                                                                    bool pin);
// Display name, empty when unreadable (logged once per memory).
std::string audio_device_name(DeviceMemory& memory, const AudioDevicePtr& device);
std::string current_device_name(AudioDevices audio, AudioDirection direction);
std::pair<std::string, std::string> current_device_names(AudioDevices audio);

// ---- Device report ----

struct DeviceInfo {
  std::string name;
  bool isDefault = false;
  bool isCable = false;
};

struct DeviceReport {
  std::vector<DeviceInfo> inputs;
  std::vector<DeviceInfo> outputs;
  bool loopbackSupported = false;
  std::string host;
  std::string defaultInput;
  std::string defaultOutput;
  std::string systemMic;
  std::string systemPhones;
};

// Enumerates the system afresh. Never fails: a failing enumeration leaves its list empty.
DeviceReport build_device_report(AudioDevices audio);

// The report as JSON text in its member order, indented by `indent` spaces per level
// (0: compact). No line break after the closing brace.
std::string device_report_to_json_text(const DeviceReport& report, int indent);

// The playback side of the virtual microphone, or an error text for the user.
std::expected<AudioDevicePtr, std::string> find_cable_output_device(AudioDevices audio);

}  // namespace tolvera
