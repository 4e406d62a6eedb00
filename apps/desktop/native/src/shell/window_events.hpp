#pragma once
// The handler of the events of every window: windows hide instead of closing, the user's own
// moves of the island are saved as its free point, and the captions window's moves are saved
// once the user stops.
//
// Thread contract: on_window_event runs on the main thread. It takes the lock of the island's
// programmatic move and the BarMove lock, never both; saves run after both are released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {

// What the island and captions code does with what the user chose. Registered as managed
// state; an empty member does nothing.
struct IslandSaveHooks {
  // The outer top-left of "main" and its top centre.
  std::function<void(platform::App&, int32_t x, int32_t y, int32_t centre_x, int32_t centre_y)>
      save_bar_point;
  // Runs once the captions window has stopped moving for the debounce delay; `generation`
  // is the move it was armed for.
  std::function<void(platform::App&, uint64_t generation)> save_captions_rect;
};

// Counts moves and resizes of "captions"; only the last of a burst saves.
extern std::atomic<uint64_t> captions_move_generation;

inline constexpr auto kCaptionsSaveDelay = std::chrono::milliseconds(700);

// Managed state: the one timer of the captions save, re-armed by every move of a burst.
struct CaptionsSaveTimer {
  Mutex mutex;
  std::optional<uint64_t> armed TOLVERA_GUARDED_BY(mutex);  // the timer's id
};

// The state on_window_event keeps (the captions timer), registered with the managed states.
void register_window_event_state(platform::AppBuilder& builder);

void on_window_event(platform::App& app, std::string_view label, platform::WindowEvent& event);

}  // namespace tolvera
