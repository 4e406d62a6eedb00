#pragma once
// Text from outside the program (a peer's message, a value read from a file) on its way into
// the log: one line, no control characters, bounded in size; and a per-source budget of lines,
// so a peer that repeats itself cannot push the log's history out through rotation.
//
//   log::warn(kLogTarget, "[face] {}", PeerText{message});

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.hpp"

namespace tolvera {

// The longest a peer's text is shown in one line, in bytes, before the ellipsis and its size.
inline constexpr size_t kPeerTextMax = 300;

// `text` as one log-safe line: line feed, carriage return and tab as "\n", "\r", "\t", the
// other control characters (NUL, DEL and the C1 range included) as "\u{..}", bytes that are no
// UTF-8 as U+FFFD. Longer than `max` bytes, it is cut at a character and ends in
// "… (<size> bytes)", the size of `text` as given.
std::string peer_text(std::string_view text, size_t max = kPeerTextMax);

// A log format argument that goes through `peer_text`.
struct PeerText {
  std::string_view text;
};

// Lines of one source: at most `per_minute` in each minute from the first line of the minute.
// Any thread.
class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogRateLimit(uint32_t per_minute) : per_minute_(per_minute) {}

  // None: the line is dropped. Else it goes out, and the value is how many lines were dropped
  // since the last one that went out (for a note in it).
  std::optional<uint64_t> admit(Clock::time_point now = Clock::now());

 private:
  struct State {
    std::optional<Clock::time_point> window_start;
    uint32_t in_window = 0;
    uint64_t dropped = 0;
  };
  const uint32_t per_minute_;
  Guarded<State> state_;
};

// " (N similar lines dropped)" for a count above zero, else nothing.
std::string dropped_note(uint64_t dropped);

}  // namespace tolvera

template <>
struct fmt::formatter<tolvera::PeerText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tolvera::PeerText& t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tolvera::peer_text(t.text), ctx);
  }
};
