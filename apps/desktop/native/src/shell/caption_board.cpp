#include "shell/caption_board.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.hpp"

namespace tolvera {
namespace {

using Json = nlohmann::json;
using platform::CaptionLine;
using platform::CaptionRow;
using platform::CaptionTone;

// A voice window is only read again by its audio_end; one this old never will be.
constexpr double kVoiceForgetMs = 600'000;
constexpr size_t kMaxChars = 500;

const Json& field(const Json& record, const char* key) {
  static const Json none;
  if (!record.is_object()) return none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

std::string str(const Json& v) {
  return v.is_string() ? v.get_ref<const std::string&>() : std::string();
}

std::optional<double> num(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  return std::isfinite(d) ? std::optional(d) : std::nullopt;
}

bool is_true(const Json& v) {
  return v.is_boolean() && v.get<bool>();
}

// Numbers in keys read as the pages print them: whole numbers without a fraction.
std::string number_text(double v) {
  if (v == 0) return "0";
  if (std::trunc(v) == v && std::fabs(v) < 1e21) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

std::string first_word(std::string_view name) {
  std::string_view t = trim(name);
  size_t pos = 0;
  while (pos < t.size()) {
    size_t start = pos;
    if (is_unicode_space(decode_utf8(t, pos))) return std::string(t.substr(0, start));
  }
  return std::string(t);
}

std::vector<std::string_view> words_of(std::string_view name) {
  std::vector<std::string_view> words;
  std::string_view t = trim(name);
  size_t pos = 0;
  size_t word = 0;
  while (pos < t.size()) {
    size_t start = pos;
    if (is_unicode_space(decode_utf8(t, pos))) {
      if (start > word) words.push_back(t.substr(word, start - word));
      word = pos;
    }
  }
  if (t.size() > word) words.push_back(t.substr(word));
  return words;
}

std::string upper_first_letter(std::string_view text) {
  if (text.empty()) return {};
  size_t pos = 0;
  char32_t c = decode_utf8(text, pos);
  std::string out;
  append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  return out;
}

std::string initials_of(std::string_view name) {
  auto words = words_of(name);
  if (words.empty()) return {};
  std::string out = upper_first_letter(words.front());
  if (words.size() > 1) out += upper_first_letter(words.back());
  return out;
}

// The server's message inside a "vq://event" payload, as far as captions read it.
struct Message {
  std::string type;  // "caption", "sentence", "partial", "audio_start", "audio_end" or "other"
  std::optional<double> seq;
  std::optional<std::string> speaker;
  std::string display_name;
  std::string src_lang;
  std::string lang;
  std::string text;
  std::string src;
  std::string dst;
  bool final = false;
  bool self = false;
  double duration_s = 0;
};

struct EventPayload {
  std::string direction;
  Message message;
};

Message read_message(const Json& e) {
  Message m;
  m.type = str(field(e, "type"));
  // Servers number their messages "seq"; some say "sequence".
  m.seq = num(field(e, "seq"));
  if (!m.seq) m.seq = num(field(e, "sequence"));
  if (m.type == "caption") {
    const Json& speaker = field(e, "speaker");
    if (speaker.is_string()) m.speaker = speaker.get<std::string>();
    m.display_name = str(field(e, "display_name"));
    m.src_lang = str(field(e, "src_lang"));
    m.lang = str(field(e, "lang"));
    m.text = str(field(e, "text"));
    m.src = str(field(e, "src"));
    if (m.src.empty()) m.src = str(field(e, "source"));
    m.final = is_true(field(e, "final"));
    m.self = is_true(field(e, "self"));
  } else if (m.type == "sentence") {
    m.src = str(field(e, "src"));
    m.dst = str(field(e, "dst"));
    m.src_lang = str(field(e, "src_lang"));
  } else if (m.type == "partial") {
    m.text = str(field(e, "text"));
  } else if (m.type == "audio_end") {
    m.duration_s = num(field(e, "duration_s")).value_or(0);
  } else if (m.type != "audio_start") {
    m.type = "other";
  }
  return m;
}

std::optional<EventPayload> read_event_payload(const Json& payload) {
  const Json& event = field(payload, "event");
  if (!event.is_object()) return std::nullopt;
  return EventPayload{str(field(payload, "direction")), read_message(event)};
}

bool is_direction(std::string_view d) {
  return d == "out" || d == "in";
}

OverlayLine* line_of(LiveState& state, std::string_view key) {
  auto it = std::ranges::find(state.lines, key, &OverlayLine::key);
  return it == state.lines.end() ? nullptr : &*it;
}

void drop_line(LiveState& state, std::string_view key) {
  std::erase_if(state.lines, [&](const OverlayLine& l) { return l.key == key; });
}

// A changed text takes the line's place and restarts its clock; the same text leaves it be.
void set_line(LiveState& state, OverlayLine line) {
  if (OverlayLine* old = line_of(state, line.key)) {
    if (old->text != line.text) *old = std::move(line);
    return;
  }
  state.lines.push_back(std::move(line));
}

void live_on_caption(LiveState& state, const Message& m, int64_t now) {
  std::string key = "room-" + *m.speaker;
  if (m.final || is_blank(m.text)) return drop_line(state, key);
  set_line(state, {key, m.self, first_word(m.display_name), m.src_lang, m.text, now});
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kSpeechFlags{{
    {"pt", "br"}, {"pt-PT", "pt"}, {"en", "us"}, {"es", "es"}, {"it", "it"}, {"fr", "fr"},
    {"de", "de"}, {"nl", "nl"},    {"tr", "tr"}, {"zh", "cn"}, {"ja", "jp"}, {"ko", "kr"},
    {"ru", "ru"}, {"pl", "pl"},    {"uk", "ua"}, {"sv", "se"}, {"vi", "vn"}, {"da", "dk"},
    {"nb", "no"}, {"hi", "in"},    {"ar", "sa"}, {"el", "gr"}, {"id", "id"}, {"cs", "cz"},
    {"fi", "fi"}, {"ro", "ro"},    {"hu", "hu"},
}};

constexpr std::array<std::string_view, 29> kFlagCountries{
    "br", "cn", "cz", "de", "dk", "es", "fi", "fr", "gb", "gr", "hu", "id", "in", "it", "jp",
    "kr", "mx", "nl", "no", "pl", "pt", "ro", "ru", "sa", "se", "tr", "ua", "us", "vn",
};

bool has_flag(std::string_view country) {
  return std::ranges::find(kFlagCountries, country) != kFlagCountries.end();
}

std::string bubble_letter(bool self, std::string_view initials, const Me& me) {
  if (!self) return initials.empty() ? "•" : std::string(initials);
  std::string letter = upper_first_letter(trim(me.name.empty() ? me.email : me.name));
  return letter.empty() ? "·" : letter;
}

CaptionRow bubble_row(bool self, std::string_view initials, const Me& me) {
  CaptionRow row;
  row.letter = bubble_letter(self, initials, me);
  if (self) row.picture = me.picture;
  return row;
}

}  // namespace

CaptionRow caption_pair_row(const CaptionPair& pair, int rank, int64_t now, const Me& me,
                            const CaptionStrings& strings) {
  CaptionRow row = bubble_row(pair.self, pair.initials, me);
  row.opacity = fade_of(static_cast<double>(now - pair.at)) * rank_opacity(rank);
  const bool big = rank == 0;
  CaptionLine said;
  said.name = pair.name;
  said.flag = flag_country_of(pair.src_lang);
  said.text = clip(pair.src);
  said.large = pair.same && big;
  said.tone = pair.same ? CaptionTone::ink : CaptionTone::muted;
  row.lines.push_back(std::move(said));
  if (pair.same) return row;
  CaptionLine tr;
  tr.arrow = true;
  tr.large = big;
  if (pair.mt_pending) {
    tr.text = strings.mt_pending;
    tr.tone = CaptionTone::muted;
  } else if (!pair.dst.empty()) {
    tr.text = clip(pair.dst);
  } else {
    tr.dots = true;
  }
  tr.speaker = pair.voice_until && *pair.voice_until > static_cast<double>(now);
  row.lines.push_back(std::move(tr));
  return row;
}

CaptionRow caption_live_row(const CaptionLive& live, const Me& me) {
  CaptionRow row = bubble_row(live.self, live.initials, me);
  CaptionLine said;
  said.name = live.name;
  said.flag = flag_country_of(live.src_lang);
  said.text = clip(live.text);
  if (!live.closing) said.text += "…";
  said.italic = !live.closing;
  said.tone = live.closing ? CaptionTone::muted : CaptionTone::ink2;
  said.max_lines = 2;
  row.lines.push_back(std::move(said));
  if (live.closing) {
    CaptionLine more;
    more.arrow = true;
    more.dots = true;
    row.lines.push_back(std::move(more));
  }
  return row;
}

namespace {

// The rows of the pairs and the live line, oldest first, the live line last.
std::vector<CaptionRow> rows_of(std::span<const CaptionPair> pairs,
                                const std::optional<CaptionLive>& live, size_t max, int64_t now,
                                const Me& me, const CaptionStrings& strings) {
  std::vector<CaptionRow> rows;
  for (const RankedPair& p : shown_pairs(pairs, max, live && live->closing))
    rows.push_back(caption_pair_row(p.pair, p.rank, now, me, strings));
  if (live) rows.push_back(caption_live_row(*live, me));
  return rows;
}

double panel_reserve(CaptionMode mode) {
  return mode == CaptionMode::left ? 56 : 28;
}

}  // namespace

CaptionMode read_caption_mode(const Json& value) {
  if (!value.is_string()) return CaptionMode::island;
  const auto& s = value.get_ref<const std::string&>();
  if (s == "rooms" || s == "below") return CaptionMode::below;
  if (s == "left") return CaptionMode::left;
  if (s == "free") return CaptionMode::free;
  return CaptionMode::island;
}

size_t caption_mode_max(CaptionMode mode) {
  switch (mode) {
    case CaptionMode::left:
    case CaptionMode::free:
      return 14;
    case CaptionMode::below:
      return 2;
    case CaptionMode::island:
      return 3;
  }
  return 3;
}

void push_feed(std::vector<CaptionFeedEntry>& feed, CaptionFeedEntry entry) {
  if (is_blank(entry.text) && is_blank(entry.src)) return;
  std::erase_if(feed, [&](const CaptionFeedEntry& e) { return e.key == entry.key; });
  feed.insert(feed.begin(), std::move(entry));
  if (feed.size() > kCaptionFeedMax) feed.resize(kCaptionFeedMax);
}

std::optional<CaptionFeedEntry> feed_entry_of_event(const Json& payload, int64_t now_ms) {
  auto read = read_event_payload(payload);
  if (!read) return std::nullopt;
  Message& m = read->message;
  if (m.type == "caption" && m.final) {
    if (!m.seq) return std::nullopt;
    std::string src = m.src.empty() ? m.text : m.src;
    return CaptionFeedEntry{fmt::format("s-{}-{}", number_text(*m.seq), m.lang),
                            CaptionSource::room,
                            std::move(m.display_name),
                            m.self,
                            std::move(m.src_lang),
                            std::move(src),
                            std::move(m.text),
                            now_ms};
  }
  if (m.type == "sentence" && is_direction(read->direction)) {
    if (!m.seq) return std::nullopt;
    return CaptionFeedEntry{fmt::format("t-{}-{}", read->direction, number_text(*m.seq)),
                            CaptionSource::translate,
                            "",
                            read->direction == "out",
                            std::move(m.src_lang),
                            std::move(m.src),
                            std::move(m.dst),
                            now_ms};
  }
  return std::nullopt;
}

std::optional<CaptionFeedEntry> feed_entry_of_meeting(const Json& payload, int64_t now_ms) {
  if (!payload.is_object()) return std::nullopt;
  auto seq = num(field(payload, "seq"));
  if (!seq) return std::nullopt;
  const bool self = is_true(field(payload, "self"));
  std::string lang = str(field(payload, "lang"));
  return CaptionFeedEntry{fmt::format("m-{}-{}-{}", number_text(*seq), self ? 1 : 0, lang),
                          CaptionSource::meeting,
                          str(field(payload, "name")),
                          self,
                          str(field(payload, "srcLang")),
                          str(field(payload, "src")),
                          str(field(payload, "text")),
                          now_ms};
}

void live_on_event(LiveState& state, const Json& payload, int64_t now_ms) {
  auto read = read_event_payload(payload);
  if (!read) return;
  const Message& m = read->message;
  if (m.type == "caption" && m.speaker && !m.speaker->empty())
    return live_on_caption(state, m, now_ms);
  const std::string& dir = read->direction;
  if (!is_direction(dir)) return;
  const bool out = dir == "out";
  if (m.type == "partial") {
    std::string key = "live-" + dir;
    if (is_blank(m.text)) return drop_line(state, key);
    set_line(state,
             {key, out, "", out ? state.session_lang_out : state.session_lang_in, m.text, now_ms});
  } else if (m.type == "sentence") {
    drop_line(state, "live-" + dir);
  } else if (m.type == "audio_start" || m.type == "audio_end") {
    const double now = static_cast<double>(now_ms);
    std::erase_if(state.voices,
                  [&](const auto& v) { return v.second.until < now - kVoiceForgetMs; });
    std::string key = fmt::format("t-{}-{}", dir, m.seq ? number_text(*m.seq) : "");
    if (m.type == "audio_start") {
      state.voices[key] = {now, now + 8'000};
    } else {
      auto it = state.voices.find(key);
      const double start = it == state.voices.end() ? now : it->second.start;
      state.voices[key] = {start, std::max(now, start + m.duration_s * 1'000)};
    }
  }
}

void live_on_session(LiveState& state, const Json& payload) {
  const std::string dir = str(field(payload, "direction"));
  std::string src = str(field(payload, "src"));
  if (!is_direction(dir) || src.empty()) return;
  (dir == "out" ? state.session_lang_out : state.session_lang_in) = std::move(src);
}

std::optional<CaptionLive> newest_live(const LiveState& state, int64_t now_ms) {
  const OverlayLine* best = nullptr;
  for (const OverlayLine& line : state.lines)
    if (!best || line.changed_at > best->changed_at) best = &line;
  if (!best) return std::nullopt;
  return CaptionLive{best->key,
                     best->self,
                     best->name,
                     "",
                     best->src_lang,
                     best->text,
                     now_ms - best->changed_at >= kLiveClosingMs};
}

CaptionPair pair_from_feed(const CaptionFeedEntry& e) {
  const bool same = is_blank(e.src) || e.src == e.text;
  CaptionPair p;
  p.key = e.key;
  p.self = e.self;
  p.name = e.self ? "" : first_word(e.name);
  p.initials = e.self ? "" : initials_of(e.name);
  p.src_lang = e.src_lang;
  p.src = same ? (e.text.empty() ? e.src : e.text) : e.src;
  p.dst = same ? "" : e.text;
  p.same = same;
  p.at = e.at;
  return p;
}

std::vector<RankedPair> shown_pairs(std::span<const CaptionPair> pairs, size_t max,
                                    bool live_closing) {
  const size_t bump = live_closing ? 1 : 0;
  const size_t limit = max > bump ? max - bump : 0;
  std::vector<const CaptionPair*> newest_first;
  for (const CaptionPair& p : pairs) newest_first.push_back(&p);
  std::ranges::stable_sort(newest_first, std::greater{}, &CaptionPair::at);
  if (newest_first.size() > limit) newest_first.resize(limit);
  std::vector<RankedPair> out;
  for (size_t i = newest_first.size(); i-- > 0;)
    out.push_back({*newest_first[i], static_cast<int>(i + bump)});
  return out;
}

double fade_of(double age_ms) {
  if (!std::isfinite(age_ms) || age_ms < kCaptionFadeStartMs) return 1;
  if (age_ms >= kCaptionFadeEndMs) return 0;
  return 1 - (age_ms - kCaptionFadeStartMs) / (kCaptionFadeEndMs - kCaptionFadeStartMs);
}

double rank_opacity(int rank) {
  return rank <= 0 ? 1 : rank == 1 ? 0.6 : 0.45;
}

size_t rows_that_fit(std::optional<double> height, double reserve, bool live) {
  if (!height) return 14;
  const double rows = std::floor((*height - reserve - (live ? 34 : 0)) / 46);
  return static_cast<size_t>(std::max(1.0, std::min(14.0, rows)));
}

std::optional<int64_t> next_fade_tick_ms(std::span<const int64_t> ats, int64_t now_ms) {
  std::optional<int64_t> wait;
  for (int64_t at : ats) {
    const int64_t age = now_ms - at;
    if (age >= kCaptionFadeEndMs) continue;
    const int64_t w = age < kCaptionFadeStartMs ? kCaptionFadeStartMs - age : 250;
    wait = wait ? std::min(*wait, w) : w;
  }
  if (!wait) return std::nullopt;
  return std::max<int64_t>(16, *wait);
}

std::string flag_country_of(std::string_view tag) {
  std::string t(trim(tag));
  if (t.empty() || to_lower(t) == "auto") return {};
  if (auto u = t.find('_'); u != std::string::npos) t[u] = '-';
  std::string_view rest = t;
  const size_t dash = rest.find('-');
  std::string primary = to_lower(rest.substr(0, dash));
  std::string region;
  if (dash != std::string_view::npos) {
    rest.remove_prefix(dash + 1);
    region = to_lower(rest.substr(0, rest.find('-')));
  }
  if (has_flag(region)) return region;
  for (const auto& [code, flag] : kSpeechFlags)
    if (to_lower(code) == primary) return std::string(flag);
  return {};
}

std::string clip(std::string_view text) {
  size_t units = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    units += decode_utf8(text, pos) >= 0x10000 ? 2 : 1;
    if (units > kMaxChars) return std::string(text.substr(0, start)) + "…";
  }
  return std::string(text);
}

void CaptionBoardModel::on_event(const Json& payload, int64_t now_ms) {
  if (auto entry = feed_entry_of_event(payload, now_ms)) push_feed(feed_, std::move(*entry));
  live_on_event(live_, payload, now_ms);
}

void CaptionBoardModel::on_meeting_caption(const Json& payload, int64_t now_ms) {
  if (auto entry = feed_entry_of_meeting(payload, now_ms)) push_feed(feed_, std::move(*entry));
}

void CaptionBoardModel::on_session(const Json& payload) {
  live_on_session(live_, payload);
}

std::vector<CaptionPair> CaptionBoardModel::pairs_at(CaptionMode mode, int64_t now_ms) const {
  std::vector<CaptionPair> pairs;
  const size_t max = caption_mode_max(mode);
  for (const CaptionFeedEntry& e : feed_) {
    if (pairs.size() >= max) break;
    if (now_ms - e.at >= kCaptionFadeEndMs) continue;
    CaptionPair pair = pair_from_feed(e);
    if (auto it = live_.voices.find(e.key); it != live_.voices.end())
      pair.voice_until = it->second.until;
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

platform::CaptionBoard CaptionBoardModel::compose(CaptionMode mode, int64_t now_ms, const Me& me,
                                                  const CaptionStrings& strings,
                                                  std::optional<double> window_height) {
  mode_ = mode;
  height_ = window_height;
  platform::CaptionBoard board;
  if (mode == CaptionMode::island) return board;
  const auto pairs = pairs_at(mode, now_ms);
  const auto live = newest_live(live_, now_ms);
  if (mode == CaptionMode::below) {
    if (pairs.empty() && !live) return board;
    board.layout = platform::CaptionLayout::below;
    board.hold_size = true;
    board.rows = rows_of(pairs, live, 2, now_ms, me, strings);
  } else {
    board.layout =
        mode == CaptionMode::left ? platform::CaptionLayout::left : platform::CaptionLayout::free;
    board.empty = strings.empty;
    if (mode == CaptionMode::left) board.title = strings.title;
    if (mode == CaptionMode::free) {
      board.drag_tip = strings.drag;
      board.resize_tip = strings.resize;
    }
    const size_t max = rows_that_fit(window_height, panel_reserve(mode), live.has_value());
    if (!pairs.empty() || live) board.rows = rows_of(pairs, live, max, now_ms, me, strings);
  }
  board.close_tip = strings.close;
  return board;
}

namespace {

bool pill_shows_pair(const std::optional<CaptionPair>& pair, const std::optional<CaptionLive>& live,
                     int64_t now_ms) {
  return pair && now_ms - pair->at < kCaptionFadeEndMs && !(live && live->closing);
}

int64_t wait_for_voice(double until, int64_t now_ms) {
  const double w = std::ceil(until - static_cast<double>(now_ms));
  return static_cast<int64_t>(std::clamp(w, 50.0, 60'000.0));
}

}  // namespace

platform::CaptionBoard compose_pill(const std::optional<CaptionPair>& pair,
                                    const std::optional<CaptionLive>& live, int64_t now_ms,
                                    const Me& me, const CaptionStrings& strings) {
  platform::CaptionBoard board;
  board.layout = platform::CaptionLayout::pill;
  board.hold_size = true;
  if (pill_shows_pair(pair, live, now_ms)) {
    CaptionRow row = caption_pair_row(*pair, 0, now_ms, me, strings);
    for (CaptionLine& line : row.lines) line.max_lines = live ? 1 : 2;
    board.rows.push_back(std::move(row));
  }
  if (live) board.rows.push_back(caption_live_row(*live, me));
  return board;
}

std::optional<int64_t> pill_next_wake(const std::optional<CaptionPair>& pair,
                                      const std::optional<CaptionLive>& live, int64_t now_ms) {
  if (!pill_shows_pair(pair, live, now_ms)) return std::nullopt;
  const int64_t at = pair->at;
  std::optional<int64_t> wake = next_fade_tick_ms(std::span(&at, 1), now_ms);
  if (pair->voice_until && *pair->voice_until > static_cast<double>(now_ms)) {
    const int64_t w = wait_for_voice(*pair->voice_until, now_ms);
    wake = wake ? std::min(*wake, w) : w;
  }
  return wake;
}

std::optional<int64_t> CaptionBoardModel::next_wake(int64_t now_ms) const {
  if (mode_ == CaptionMode::island) return std::nullopt;
  std::optional<int64_t> wake;
  auto take = [&](int64_t w) { wake = wake ? std::min(*wake, w) : w; };
  // Only rows that can be on screen fade for anyone; the feed is newest first, so once those
  // have gone every older entry has too.
  size_t shown_at_most = caption_mode_max(mode_);
  if (mode_ != CaptionMode::below)
    shown_at_most = std::min(shown_at_most, rows_that_fit(height_, panel_reserve(mode_), false));
  std::vector<int64_t> ats;
  for (size_t i = 0; i < std::min(shown_at_most, feed_.size()); ++i) ats.push_back(feed_[i].at);
  if (auto w = next_fade_tick_ms(ats, now_ms)) take(*w);
  if (!live_.lines.empty()) {
    int64_t newest = live_.lines.front().changed_at;
    for (const OverlayLine& l : live_.lines) newest = std::max(newest, l.changed_at);
    if (const int64_t w = newest + kLiveClosingMs - now_ms; w > 0) take(w);
  }
  std::optional<double> voice_end;
  for (const CaptionPair& p : pairs_at(mode_, now_ms))
    if (p.voice_until && *p.voice_until > static_cast<double>(now_ms))
      voice_end = voice_end ? std::min(*voice_end, *p.voice_until) : *p.voice_until;
  if (voice_end) take(wait_for_voice(*voice_end, now_ms));
  return wake;
}

}  // namespace tolvera
