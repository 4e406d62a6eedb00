#pragma once
// The desktop's sound settings, opened for the pages: PulseAudio's volume control when it is
// installed, else GNOME's sound panel. Both are started as programs with an argument vector.

#include <expected>
#include <memory>
#include <string>

#include "platform/app_framework.hpp"
#include "platform/launcher.hpp"

namespace tolvera {

// How the shell starts desktop programs; a test manages one with a launcher of its own
// before the application is built. Not managed, or empty: the system's launcher.
struct ProgramLauncherSlot {
  std::shared_ptr<platform::ProgramLauncher> launcher;
};

inline constexpr std::string_view kNoSoundSettings =
    "no sound settings program is installed (pavucontrol or gnome-control-center)";

// Starts the first installed of the two; the launcher's error when that one does not start.
std::expected<void, std::string> open_sound_settings(platform::ProgramLauncher& launcher);

// The slot's launcher, else the system's.
std::shared_ptr<platform::ProgramLauncher> program_launcher(platform::App& app);

}  // namespace tolvera
