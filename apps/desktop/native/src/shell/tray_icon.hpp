#pragma once
// The tray icon: drawn anew at the panel's scale in one of five tones, a dot beside an arc.

#include <cstdint>
#include <string_view>

#include "platform/tray.hpp"

namespace tolvera {

enum class TrayTone : int32_t { Off = 0, On = 1, Busy = 2, Warn = 3, Alert = 4 };

// "on", "busy", "warn", "alert" exactly; anything else is Off.
TrayTone tray_tone_from_text(std::string_view text);

// Pixel size for a display scale: 16, 20, 24 or 32.
uint32_t tray_icon_size(double scale);

// The icon at `size` pixels for a light or dark panel.
platform::TrayImage draw_tray_icon(TrayTone tone, bool light_theme, uint32_t size);

}  // namespace tolvera
