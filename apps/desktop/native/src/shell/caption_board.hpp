#pragma once
// What the captions window shows, worked out from the program's events: the feed of final
// captions, the live lines being spoken, the voice windows of the translations, and the board
// they make in each caption mode. Pure: the window hands in the clock and its height, paints
// the board that compose() returns and composes again when next_wake() says so.
//
// Payloads are read leniently: a field that is missing or of the wrong kind reads as its
// default ("" for texts, false for flags, no number for a sequence number).

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/caption_board.hpp"

namespace tolvera {

enum class CaptionMode : uint8_t { island, left, below, free };

// "rooms" is the older name of "below"; anything unknown keeps the captions in the island.
CaptionMode read_caption_mode(const nlohmann::json& value);
// The most pairs a mode shows.
size_t caption_mode_max(CaptionMode mode);

inline constexpr int64_t kCaptionFadeStartMs = 26'000;
inline constexpr int64_t kCaptionFadeEndMs = 30'000;
inline constexpr size_t kCaptionFeedMax = 40;
// A live line that stood still this long is closing: its sentence is about to arrive.
inline constexpr int64_t kLiveClosingMs = 1'200;

// ---- the feed ----------------------------------------------------------------------------

enum class CaptionSource : uint8_t { translate, room, meeting };

struct CaptionFeedEntry {
  std::string key;
  CaptionSource source = CaptionSource::translate;
  std::string name;
  bool self = false;
  std::string src_lang;
  std::string src;
  std::string text;
  int64_t at = 0;
  bool operator==(const CaptionFeedEntry&) const = default;
};

// Puts `entry` first, dropping one with the same key, keeping at most kCaptionFeedMax; an
// entry without any text is ignored.
void push_feed(std::vector<CaptionFeedEntry>& feed, CaptionFeedEntry entry);

// A "vq://event" payload ({direction, event}) as a feed entry: a final room caption
// ("s-<seq>-<lang>") or a translated sentence of direction "out" or "in" ("t-<dir>-<seq>");
// nothing for any other message or one without a sequence number.
std::optional<CaptionFeedEntry> feed_entry_of_event(const nlohmann::json& payload, int64_t now_ms);
// A "vq://meeting-caption" payload as a feed entry ("m-<seq>-<self 1|0>-<lang>").
std::optional<CaptionFeedEntry> feed_entry_of_meeting(const nlohmann::json& payload,
                                                      int64_t now_ms);

// ---- live lines and voice windows --------------------------------------------------------

struct OverlayLine {
  std::string key;  // "live-out", "live-in", "room-<speaker>"
  bool self = false;
  std::string name;
  std::string src_lang;
  std::string text;
  int64_t changed_at = 0;
  bool operator==(const OverlayLine&) const = default;
};

// When a translation's voice plays, keyed like its feed entry; `until` is a guess (8 s) from
// audio_start until audio_end tells the length.
struct VoiceWindow {
  double start = 0;
  double until = 0;
  bool operator==(const VoiceWindow&) const = default;
};

struct LiveState {
  std::vector<OverlayLine> lines;  // in the order they first appeared
  std::string session_lang_out;
  std::string session_lang_in;
  std::map<std::string, VoiceWindow> voices;  // forgotten ten minutes after they end
};

// Follows one "vq://event" payload: partials, sentences, room captions and voice windows.
void live_on_event(LiveState& state, const nlohmann::json& payload, int64_t now_ms);
// Follows one "vq://session" payload: the language a direction is spoken in.
void live_on_session(LiveState& state, const nlohmann::json& payload);

struct CaptionLive {
  std::string key;
  bool self = false;
  std::string name;
  std::string initials;
  std::string src_lang;
  std::string text;
  bool closing = false;
  bool operator==(const CaptionLive&) const = default;
};

// The newest live line (the first of equally new ones), closing once it stood still
// kLiveClosingMs.
std::optional<CaptionLive> newest_live(const LiveState& state, int64_t now_ms);

// ---- pairs -------------------------------------------------------------------------------

struct CaptionPair {
  std::string key;
  bool self = false;
  std::string name;
  std::string initials;
  std::string src_lang;
  std::string src;
  std::string dst;
  bool same = false;  // nothing was translated: one line
  bool mt_pending = false;
  int64_t at = 0;
  std::optional<double> voice_until;
  bool operator==(const CaptionPair&) const = default;
};

CaptionPair pair_from_feed(const CaptionFeedEntry& entry);

struct RankedPair {
  CaptionPair pair;
  int rank = 0;  // 0 for the newest
};

// The newest `max` pairs, one fewer while a live line is closing (it is about to become a
// pair itself, and takes rank 0), oldest first.
std::vector<RankedPair> shown_pairs(std::span<const CaptionPair> pairs, size_t max,
                                    bool live_closing);

// 1 until kCaptionFadeStartMs, linear down to 0 at kCaptionFadeEndMs; a future age is fresh.
double fade_of(double age_ms);
double rank_opacity(int rank);

// Rows of pairs a panel of `height` holds (1 to 14); 14 before it was measured.
size_t rows_that_fit(std::optional<double> height, double reserve, bool live);

// When the fades of rows added at `ats` advance next: the start of the next fade, or 250 ms
// while one runs, never sooner than 16 ms; nothing once all have faded.
std::optional<int64_t> next_fade_tick_ms(std::span<const int64_t> ats, int64_t now_ms);

// The country of a language's flag ("pt" -> "br", "en-GB" -> "gb"), among the countries there
// are flags for; empty when there is none.
std::string flag_country_of(std::string_view tag);

// A caption cut to 500 characters (UTF-16 units, as the pages count them) and an ellipsis.
std::string clip(std::string_view text);

// ---- rows --------------------------------------------------------------------------------

struct Me {
  std::string name;
  std::string email;
  std::string picture;  // a local image file; the bubble's letter shows when it is unreadable
};

// Texts of the user's interface language.
struct CaptionStrings {
  std::string title;
  std::string empty;
  std::string mt_pending;
  std::string close;
  std::string drag;
  std::string resize;
};

// A pair's row at `rank`: what was said, and unless nothing was translated, an arrow line
// with the translation, the pending text or dots, and a speaker mark while its voice plays.
platform::CaptionRow caption_pair_row(const CaptionPair& pair, int rank, int64_t now_ms,
                                      const Me& me, const CaptionStrings& strings);
// The live line's row: italic with an ellipsis while spoken, muted with an arrow and dots
// once closing.
platform::CaptionRow caption_live_row(const CaptionLive& live, const Me& me);

// ---- the island's pill -------------------------------------------------------------------

// The pill's board: its newest pair, unless the live line is closing (it is about to take the
// pair's place) or the pair has faded, and the live line; the pair's texts cut at one line
// while someone speaks, at two otherwise. The page gives the slot, scale and opacity.
platform::CaptionBoard compose_pill(const std::optional<CaptionPair>& pair,
                                    const std::optional<CaptionLive>& live, int64_t now_ms,
                                    const Me& me, const CaptionStrings& strings);
// Milliseconds until the pill's board changes by the clock alone: a fade step or its voice's
// end; the live line closes by the page's word.
std::optional<int64_t> pill_next_wake(const std::optional<CaptionPair>& pair,
                                      const std::optional<CaptionLive>& live, int64_t now_ms);

// ---- the board ---------------------------------------------------------------------------

class CaptionBoardModel {
 public:
  void on_event(const nlohmann::json& payload, int64_t now_ms);
  void on_meeting_caption(const nlohmann::json& payload, int64_t now_ms);
  void on_session(const nlohmann::json& payload);

  // The board of `mode` at `now_ms`; `window_height` (logical pixels, none before the window
  // was measured) tells how many rows "left" and "free" hold. Remembers the mode and height
  // for next_wake.
  platform::CaptionBoard compose(CaptionMode mode, int64_t now_ms, const Me& me,
                                 const CaptionStrings& strings,
                                 std::optional<double> window_height);

  // Milliseconds from `now_ms` until the board last composed changes by the clock alone (a
  // fade step of a shown row, the live line closing, a voice ending); nothing when only a new
  // event can change it.
  std::optional<int64_t> next_wake(int64_t now_ms) const;

  const std::vector<CaptionFeedEntry>& feed() const { return feed_; }
  const LiveState& live() const { return live_; }

 private:
  std::vector<CaptionPair> pairs_at(CaptionMode mode, int64_t now_ms) const;

  std::vector<CaptionFeedEntry> feed_;
  LiveState live_;
  CaptionMode mode_ = CaptionMode::island;
  std::optional<double> height_;
};

}  // namespace tolvera
