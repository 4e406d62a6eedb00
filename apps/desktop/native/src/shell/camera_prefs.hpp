#pragma once
// The virtual-camera preferences as setup reads them from "vcam.json". Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/vcam/state.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {

struct CameraPrefs {
  bool enabled = false;
  std::string source = "camera";  // "camera", "own_avatar" or "bank_avatar"
  std::optional<std::string> cameraId;
  bool operator==(const CameraPrefs&) const = default;
};

// An object with optional "enabled", "source" and "cameraId" (other keys skipped), or an
// array of up to three of them in that order. Anything unusable (bad JSON, a wrong type, a
// key given twice, an unknown source, text after the value, a byte-order mark) gives the
// defaults.
CameraPrefs read_camera_prefs(std::string_view text);

// The file's preferences; the defaults when it is missing, unreadable or not a regular file
// (a symbolic link is not followed).
CameraPrefs load_camera_prefs(const std::optional<std::filesystem::path>& file);

// "enabled {}, source {}, camera id {}", for the set-up's log line.
std::string describe_camera_prefs(const CameraPrefs& prefs);

// The camera's record of the preferences read from the file.
Prefs camera_prefs_record(const CameraPrefs& prefs);

// The file's text: the three keys pretty-printed, no line feed after the closing brace.
std::string vcam_prefs_text(const Prefs& prefs);
// "vcam.json" in the configuration folder; none when the folder has no name.
std::optional<std::filesystem::path> vcam_prefs_path(platform::App& app);
// Writes the preferences once the camera's handle is registered. A failure is not the
// caller's: the change holds for this run, the first failure is logged and prefs_unsaved
// marks the record for the next save. The file is replaced whole, so an interrupted write
// never leaves half a file; anything but a regular file there (a link, a folder) is never
// replaced.
void vcam_prefs_save(VcamShared& shared, const Prefs& prefs);
// Saves the current preferences when the last save failed.
void vcam_prefs_save_pending(VcamShared& shared);
// The stored preferences; the defaults for a missing or unusable file.
Prefs vcam_prefs_load(platform::App& app);

}  // namespace tolvera
