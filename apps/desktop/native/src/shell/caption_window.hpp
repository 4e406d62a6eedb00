#pragma once
// The captions window's content, drawn by the program: the caption board model fed by the
// same events the pages hear, composed again at each event and when a fade step, a closing
// live line or a voice's end is due, and shown in the window "captions". The interface texts
// and the account's name come from the pages ("set_caption_texts").
//
// And the island's pill: the island page hands over its newest pair and live line and the box
// it keeps for them ("set_pill_captions", "set_pill_caption_slot"); the program draws them over
// the page and tells it the size they take ("vq://pill-captions"), held while lines change.
// The run's timer in the power button likewise ("set_pill_timer"), each second.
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

// The pill's newest pair as the page has it; `age` and `voiceIn` in ms from the moment sent.
struct PillPair {
  std::string key;
  bool self = false;
  std::string srcLang, src, dst;
  bool same = false;
  bool mtPending = false;
  int64_t age = 0;
  std::optional<int64_t> voiceIn;
  bool operator==(const PillPair&) const = default;
};
const json::Record<PillPair>& json_record(std::type_identity<PillPair>);

struct PillLive {
  std::string key;
  bool self = false;
  std::string srcLang, text;
  bool closing = false;
  bool operator==(const PillLive&) const = default;
};
const json::Record<PillLive>& json_record(std::type_identity<PillLive>);

// The box the page keeps for the pill's rows, in window pixels after its scale.
struct PillSlot {
  float x = 0, y = 0, width = 0, height = 0;
  float scale = 1;
  float opacity = 1;
  bool operator==(const PillSlot&) const = default;
};
const json::Record<PillSlot>& json_record(std::type_identity<PillSlot>);

// The run's timer in the island's power button: its text, the box the page keeps for it and
// the colour it would have there.
struct PillTimer {
  float x = 0, y = 0, width = 0, height = 0;
  std::string text;
  uint8_t r = 255, g = 255, b = 255;
  float scale = 1;
  float opacity = 1;
  bool operator==(const PillTimer&) const = default;
};
const json::Record<PillTimer>& json_record(std::type_identity<PillTimer>);

struct CaptionWindow {
  struct Pill {
    std::optional<CaptionPair> pair;
    std::optional<CaptionLive> live;
    std::optional<PillSlot> slot;
    std::optional<PillTimer> timer;
    std::optional<platform::CaptionBoard> shown;
    int64_t changed_at = 0;  // when the rows last changed
    std::optional<platform::Timers::Id> wake;
    std::optional<platform::LogicalSize> told;  // the size the page last heard
  };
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
    Pill pill;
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

// The pill's pair and live line; answers the size their rows take, the box the page keeps.
platform::LogicalSize pill_captions(platform::App& app, std::optional<PillPair> pair,
                                    std::optional<PillLive> live);
// Where the page keeps the box now; nothing while the pill shows no captions.
void pill_caption_slot(platform::App& app, std::optional<PillSlot> slot);
// The timer's text and box; nothing while the button shows no timer.
void pill_timer(platform::App& app, std::optional<PillTimer> timer);

}  // namespace tolvera
