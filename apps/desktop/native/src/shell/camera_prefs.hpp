#pragma once
// The virtual-camera preferences as setup reads them from "vcam.json". Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvera {

struct CameraPrefs {
  bool enabled = false;
  std::string source = "camera";  // "camera", "own_avatar" or "bank_avatar"
  std::optional<std::string> cameraId;
  bool operator==(const CameraPrefs&) const = default;
};

// An object with optional "enabled", "source" and "cameraId" (other keys skipped), or an
// array of up to three of them in that order. Anything unusable (bad JSON, a wrong type, a
// key given twice, an unknown source, text after the value) gives the defaults.
CameraPrefs read_camera_prefs(std::string_view text);

// The file's preferences; the defaults when it is missing or unreadable.
CameraPrefs load_camera_prefs(const std::optional<std::filesystem::path>& file);

// "enabled {}, source {}, camera id {}", for the set-up's log line.
std::string describe_camera_prefs(const CameraPrefs& prefs);

}  // namespace tolvera
