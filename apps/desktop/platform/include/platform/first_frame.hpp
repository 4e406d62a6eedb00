#pragma once
// The launcher users start maps the first window in its page's loading look before this
// program has loaded, then becomes this program (the same process). What it hands over: its
// own path, and the stand-in window, which lasts until this program ends it or ends.

#include <filesystem>
#include <optional>

#include "platform/app_context.hpp"

namespace tolvera::platform {

// Takes over what the launcher left in the environment and clears it there, so no program
// this one starts sees it. First thing in main, before any thread.
void adopt_launch();

// The file users start: the launcher when it started this program, else this executable.
std::optional<std::filesystem::path> program_path();

// Whether the launcher's stand-in window is still up.
bool first_frame_shown();
// Ends the stand-in: once this program's own first window is up, or when it will show none
// in that look. Any thread; later calls do nothing.
void end_first_frame();

// Where and how the first window showed, for the launcher's next start (physical pixels,
// root coordinates).
struct FirstWindowLook {
  int x = 0, y = 0, width = 0, height = 0;
  int scale = 1;
  bool decorated = true;
  std::string title;
  WindowConfig::LoadingLook look;
};
// `none`: the next start's first window has no loading look, so the launcher shows nothing.
void remember_first_window(const std::optional<FirstWindowLook>& first);

}  // namespace tolvera::platform
