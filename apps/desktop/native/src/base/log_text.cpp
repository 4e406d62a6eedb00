#include "base/log_text.hpp"

#include "base/text.hpp"

namespace tolvera {

std::string peer_text(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + 32);
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_utf8(text, pos);
    std::string piece;
    if (c == '\n')
      piece = "\\n";
    else if (c == '\r')
      piece = "\\r";
    else if (c == '\t')
      piece = "\\t";
    else if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
      piece = fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    else
      append_utf8(piece, c);
    if (out.size() + piece.size() > max) {
      out += fmt::format("… ({} bytes)", text.size());
      return out;
    }
    out += piece;
  }
  return out;
}

std::optional<uint64_t> LogRateLimit::admit(Clock::time_point now) {
  auto s = state_.lock();
  if (!s->window_start || now - *s->window_start >= std::chrono::minutes(1)) {
    s->window_start = now;
    s->in_window = 0;
  }
  if (s->in_window >= per_minute_) {
    ++s->dropped;
    return std::nullopt;
  }
  ++s->in_window;
  const uint64_t dropped = s->dropped;
  s->dropped = 0;
  return dropped;
}

std::string dropped_note(uint64_t dropped) {
  if (dropped == 0) return {};
  return fmt::format(" ({} similar {} dropped)", dropped, dropped == 1 ? "line" : "lines");
}

}  // namespace tolvera
