#pragma once
// The captions window's content, drawn by the program: the caption board model fed by the
// same events the pages hear, composed again at each event and when a fade step, a closing
// live line or a voice's end is due, and shown in the window "captions". The interface texts
// and the account's name come from the pages ("set_caption_texts").
//
// Thread contract: boards are composed and shown on the main thread only (the event listeners
// run there; the clock's wakes and the pages' texts post there); the model is behind the
// state's lock, never held across a window call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "base/json/read.hpp"
#include "platform/app_framework.hpp"
#include "platform/runtime.hpp"
#include "platform/sync.hpp"
#include "shell/caption_board.hpp"

namespace tolvera {
namespace json {
template <class T>
class Record;
}

// The captions window's texts in the interface language, and the signed-in account.
struct CaptionTexts {
  std::string title, empty, mtPending, close, drag, resize, meName, meEmail, mePicture;
  bool operator==(const CaptionTexts&) const = default;
};
const json::Record<CaptionTexts>& json_record(std::type_identity<CaptionTexts>);

struct CaptionWindow {
  struct Inner {
    CaptionBoardModel model;
    CaptionMode mode = CaptionMode::island;
    CaptionStrings strings;
    Me me;
    std::string picture_url;  // the account's picture as the pages know it
    bool open = false;        // the window exists
    std::optional<double> height;
    std::optional<platform::CaptionBoard> shown;
    int64_t changed_at = 0;  // when the rows last changed
    std::optional<platform::Timers::Id> wake;
    bool listening = false;
  };
  Guarded<Inner> inner;
};

// The window's configuration: no page, the board's hooks wired to `app`.
platform::WindowConfig caption_window_config(platform::App& app);

// Starts following the events (once) and shows `mode`'s board in the window just made or
// placed; "island" marks the window gone.
void caption_window_mode(platform::App& app, std::string_view mode);

// The pages' texts and account for the board.
void caption_window_texts(platform::App& app, const CaptionTexts& texts);

}  // namespace tolvera
