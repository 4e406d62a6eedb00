#pragma once
// Whether the audio wiring will work, as the settings pages ask before a run: warnings about
// the default devices, the virtual cable and push-to-talk, and the virtual microphone's
// status. A warning is "<key>\x1F<detail>".
//
// Thread contract: the two bodies run on the blocking pool and open and release devices
// there; the pause guard lives on the thread of the microphone test that owns it.

#include <memory>
#include <string>
#include <vector>

#include "audio/devices.hpp"
#include "platform/app_framework.hpp"
#include "settings/record.hpp"
#include "shell/vbcable.hpp"

namespace tolvera {

// The unit separator between a warning's key and its detail.
inline constexpr char kWarningSeparator = '\x1F';

// Microphone, cable output, headphones, push-to-talk: at most one warning each, in that order.
std::vector<std::string> check_devices_blocking(AudioDevices audio, const Settings& settings);

// The object {driver, driverInfo, micLabel, micReady, platform} as JSON text, keys in
// ascending order; `driver` is the own audio driver's status (audio_driver_bundle).
std::string virtual_audio_status_blocking(AudioDevices audio, const DriverStatus& driver);

// Holds a running translation (captures held, playback off) while a microphone test runs and
// resumes it when the guard ends; a guard made while nothing ran does nothing.
class TranslationPauseGuard {
 public:
  explicit TranslationPauseGuard(platform::App& app);
  ~TranslationPauseGuard();
  TranslationPauseGuard(const TranslationPauseGuard&) = delete;
  TranslationPauseGuard& operator=(const TranslationPauseGuard&) = delete;
  bool paused() const { return paused_; }

 private:
  platform::App& app_;
  bool paused_ = false;
};

}  // namespace tolvera
