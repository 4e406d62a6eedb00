#pragma once
// The captions overlay "captions": a band near the bottom of the work area, a column on its
// left edge, a free rectangle the user moves, or no window at all ("island").
//
// Thread contract: set_caption_layout runs on a runtime worker; the window calls go through
// the framework to the main thread. No lock is held across a window call.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/app_framework.hpp"

namespace tolvera {

// "below", "left", "free" stay; "rooms" is "below"; every other text is "island".
std::string_view caption_layout_mode(std::string_view mode);

struct CaptionRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const CaptionRect&) const = default;
};

// The default place of an effective mode other than "island" on a monitor's work area.
CaptionRect caption_default_rect(std::string_view mode, const platform::Monitor& monitor);

// Creates, places and shows the window for `mode`, or destroys it for "island". Errors:
// "no_bar", "no_monitor", "captions window: {}".
std::expected<void, std::string> set_caption_layout(platform::App& app, std::string_view mode);

// Body of "captions-free": after 0.7 s, when `generation` is still the newest, stores the
// window's rectangle as the free one (only while captionMode is "free").
void captions_free_thread(platform::App& app, uint64_t generation);

}  // namespace tolvera
