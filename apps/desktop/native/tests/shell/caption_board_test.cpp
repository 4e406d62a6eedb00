// The captions window's board, from the program's events to the rows a mode shows.
#include "shell/caption_board.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tolvera {
namespace {

using Json = nlohmann::json;
using platform::CaptionLayout;
using platform::CaptionLine;
using platform::CaptionTone;

Json sentence(std::string_view dir, int seq, std::string_view src, std::string_view dst) {
  return Json{{"direction", dir},
              {"event", {{"type", "sentence"}, {"seq", seq}, {"src", src}, {"dst", dst}}}};
}

Json partial(std::string_view dir, std::string_view text) {
  return Json{{"direction", dir}, {"event", {{"type", "partial"}, {"text", text}}}};
}

CaptionFeedEntry entry(std::string key, std::string src, std::string text) {
  return {std::move(key), CaptionSource::translate, "", false, "",
          std::move(src), std::move(text),          0};
}

// A line of a row: what was said, or with `arrow` its translation.
CaptionLine line(std::string text, CaptionTone tone = CaptionTone::ink, bool large = false) {
  CaptionLine l;
  l.text = std::move(text);
  l.tone = tone;
  l.large = large;
  return l;
}
CaptionLine said(std::string name, std::string flag, std::string text, CaptionTone tone,
                 bool large = false) {
  CaptionLine l = line(std::move(text), tone, large);
  l.name = std::move(name);
  l.flag = std::move(flag);
  return l;
}
CaptionLine arrow(CaptionLine l) {
  l.arrow = true;
  return l;
}
CaptionLine dots(CaptionLine l) {
  l.dots = true;
  return l;
}
CaptionLine speaker(CaptionLine l) {
  l.speaker = true;
  return l;
}

const CaptionStrings kStrings{"Captions", "Nothing yet", "Translating…", "Close", "Drag", "Resize"};
const Me kMe{"ana", "ana@example.com", "/home/ana/.cache/picture.png"};

TEST(CaptionFeed, EventPayloadsReadAsFeedEntries) {
  using S = CaptionSource;
  struct Case {
    const char* payload;
    std::optional<CaptionFeedEntry> want;
  };
  const Case cases[] = {
      {R"({"direction":"in","event":{"type":"caption","final":true,"seq":7,"lang":"en",
           "display_name":"Ana Souza","src_lang":"pt","src":"olá","text":"hello","speaker":"a"}})",
       CaptionFeedEntry{"s-7-en", S::room, "Ana Souza", false, "pt", "olá", "hello", 5}},
      {R"({"event":{"type":"caption","final":true,"seq":null,"sequence":8.0,"lang":"es",
           "source":"oi","text":"hola","self":true}})",
       CaptionFeedEntry{"s-8-es", S::room, "", true, "", "oi", "hola", 5}},
      {R"({"event":{"type":"caption","final":true,"seq":2,"lang":"en","text":"hi"}})",
       CaptionFeedEntry{"s-2-en", S::room, "", false, "", "hi", "hi", 5}},
      {R"({"event":{"type":"caption","final":"true","seq":2,"text":"hi"}})", std::nullopt},
      {R"({"event":{"type":"caption","final":false,"seq":2,"text":"hi"}})", std::nullopt},
      {R"({"event":{"type":"caption","final":true,"seq":"2","text":"hi"}})", std::nullopt},
      {R"({"direction":"out","event":{"type":"sentence","seq":3,"src":"bom dia",
           "dst":"good morning","src_lang":"pt"}})",
       CaptionFeedEntry{"t-out-3", S::translate, "", true, "pt", "bom dia", "good morning", 5}},
      {R"({"direction":"in","event":{"type":"sentence","seq":4.5,"src":"a","dst":"b",
           "self":true}})",
       CaptionFeedEntry{"t-in-4.5", S::translate, "", false, "", "a", "b", 5}},
      {R"({"direction":"both","event":{"type":"sentence","seq":3,"dst":"x"}})", std::nullopt},
      {R"({"direction":"out","event":{"type":"sentence","dst":"x"}})", std::nullopt},
      {R"({"direction":"out","event":{"type":"partial","seq":3,"text":"x"}})", std::nullopt},
      {R"({"direction":"out","event":"sentence"})", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(feed_entry_of_event(Json::parse(c.payload), 5), c.want) << c.payload;
}

TEST(CaptionFeed, MeetingCaptionsReadAsFeedEntries) {
  struct Case {
    const char* payload;
    std::optional<CaptionFeedEntry> want;
  };
  const Case cases[] = {
      {R"({"seq":4,"self":true,"lang":"en","name":"Bia","srcLang":"pt","src":"oi","text":"hi"})",
       CaptionFeedEntry{"m-4-1-en", CaptionSource::meeting, "Bia", true, "pt", "oi", "hi", 5}},
      {R"({"seq":4,"lang":"en","src_lang":"pt","text":"hi"})",
       CaptionFeedEntry{"m-4-0-en", CaptionSource::meeting, "", false, "", "", "hi", 5}},
      {R"({"lang":"en","text":"hi"})", std::nullopt},
      {R"([4])", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(feed_entry_of_meeting(Json::parse(c.payload), 5), c.want) << c.payload;
}

TEST(CaptionFeed, NewestFirstReplacingTheSameKeyAndKeepingForty) {
  std::vector<CaptionFeedEntry> feed;
  for (int i = 0; i <= 40; ++i) push_feed(feed, entry(fmt::format("k{}", i), "", "x"));
  ASSERT_EQ(feed.size(), 40u);
  EXPECT_EQ(feed.front().key, "k40");
  EXPECT_EQ(feed.back().key, "k1");

  push_feed(feed, entry("k5", "", "y"));
  ASSERT_EQ(feed.size(), 40u);
  EXPECT_EQ(feed.front().text, "y");
  EXPECT_EQ(std::ranges::count(feed, std::string("k5"), &CaptionFeedEntry::key), 1);

  push_feed(feed, entry("blank", "\t", " \u00a0"));
  EXPECT_EQ(feed.front().key, "k5");
  push_feed(feed, entry("said", "a", ""));
  EXPECT_EQ(feed.front().key, "said");
}

TEST(CaptionLive, APartialClosesAfterStandingStill) {
  LiveState s;
  live_on_session(s, Json{{"direction", "out"}, {"src", "pt-PT"}});
  live_on_session(s, Json{{"direction", "out"}, {"src", 3}});
  live_on_event(s, partial("out", "bom"), 1000);
  auto live = newest_live(s, 2199);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (CaptionLive{"live-out", true, "", "", "pt-PT", "bom", false}));
  EXPECT_TRUE(newest_live(s, 2200)->closing);

  live_on_event(s, partial("out", "bom"), 2000);  // the same words keep their clock
  EXPECT_TRUE(newest_live(s, 2200)->closing);
  live_on_event(s, partial("out", "bom dia"), 2000);
  EXPECT_FALSE(newest_live(s, 3199)->closing);
  EXPECT_TRUE(newest_live(s, 3200)->closing);

  live_on_event(s, partial("in", "hi"), 2500);
  EXPECT_EQ(newest_live(s, 2600)->key, "live-in");
  live_on_event(s, sentence("in", 1, "hi", "oi"), 2700);
  EXPECT_EQ(newest_live(s, 2800)->key, "live-out");
  live_on_event(s, partial("out", "  "), 2900);
  EXPECT_FALSE(newest_live(s, 3000));
}

TEST(CaptionLive, RoomCaptionsFollowTheirSpeaker) {
  auto caption = [](std::string_view speaker, bool final, std::string_view text) {
    return Json{{"event",
                 {{"type", "caption"},
                  {"speaker", speaker},
                  {"display_name", " Carla\tDias"},
                  {"src_lang", "es"},
                  {"final", final},
                  {"text", text}}}};
  };
  LiveState s;
  live_on_event(s, caption("a", false, "hola"), 100);
  live_on_event(s, caption("", false, "nadie"), 200);
  auto live = newest_live(s, 150);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (CaptionLive{"room-a", false, "Carla", "", "es", "hola", false}));
  live_on_event(s, caption("a", true, "hola amigos"), 300);
  EXPECT_FALSE(newest_live(s, 400));
}

TEST(CaptionPairs, FeedEntriesPairUp) {
  auto pair = pair_from_feed(
      {"k", CaptionSource::meeting, "carla  maria dias", false, "es", "hola", "hello", 9});
  EXPECT_EQ(pair, (CaptionPair{"k", false, "carla", "CD", "es", "hola", "hello", false, false, 9,
                               std::nullopt}));
  // Nothing translated: one line of whatever there is.
  EXPECT_TRUE(pair_from_feed(entry("k", "hi", "hi")).same);
  EXPECT_EQ(pair_from_feed(entry("k", " ", "yo")).src, "yo");
  EXPECT_EQ(pair_from_feed(entry("k", "yo", "")).src, "yo");
  auto mine = entry("k", "a", "b");
  mine.self = true;
  mine.name = "Ana";
  EXPECT_EQ(pair_from_feed(mine).name, "");
  EXPECT_EQ(pair_from_feed(mine).initials, "");
}

TEST(CaptionPairs, TheNewestShowOldestFirstRankedFromTheNewest) {
  std::vector<CaptionPair> pairs(3);
  pairs[0].at = 5;
  pairs[1].at = 9;
  pairs[2].at = 7;
  auto ats = [](const std::vector<RankedPair>& shown) {
    std::vector<std::pair<int64_t, int>> out;
    for (const auto& p : shown) out.emplace_back(p.pair.at, p.rank);
    return out;
  };
  using Want = std::vector<std::pair<int64_t, int>>;
  EXPECT_EQ(ats(shown_pairs(pairs, 2, false)), (Want{{7, 1}, {9, 0}}));
  EXPECT_EQ(ats(shown_pairs(pairs, 2, true)), (Want{{9, 1}}));
  EXPECT_EQ(ats(shown_pairs(pairs, 1, true)), Want{});
}

TEST(CaptionPairs, FlagsClipsAndModes) {
  const std::pair<const char*, const char*> flags[] = {
      {"pt", "br"},    {"pt-PT", "pt"}, {"pt_BR", "br"}, {"en-GB", "gb"}, {"EN", "us"},
      {"es-AR", "es"}, {" ja ", "jp"},  {"auto", ""},    {"xx", ""},      {"", ""},
  };
  for (const auto& [tag, country] : flags) EXPECT_EQ(flag_country_of(tag), country) << tag;

  EXPECT_EQ(clip(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(clip(std::string(501, 'a')), std::string(500, 'a') + "…");
  std::string emoji;
  for (int i = 0; i < 250; ++i) emoji += "😀";
  EXPECT_EQ(clip(emoji), emoji);
  EXPECT_EQ(clip(emoji + "a"), emoji + "…");

  EXPECT_EQ(read_caption_mode("rooms"), CaptionMode::below);
  EXPECT_EQ(read_caption_mode("below"), CaptionMode::below);
  EXPECT_EQ(read_caption_mode("left"), CaptionMode::left);
  EXPECT_EQ(read_caption_mode("free"), CaptionMode::free);
  EXPECT_EQ(read_caption_mode("sideways"), CaptionMode::island);
  EXPECT_EQ(read_caption_mode(2), CaptionMode::island);
}

TEST(CaptionRows, TheBubbleShowsTheUsersLetterOrPictureAndOthersInitials) {
  struct Case {
    bool self;
    std::string initials;
    Me me;
    std::string letter;
    std::string picture;
  };
  const Case cases[] = {
      {true, "", {"ana", "x@y", "/p.png"}, "A", "/p.png"},
      {true, "", {"", "bob@x", ""}, "B", ""},
      {true, "", {"élan", "", ""}, "É", ""},
      {true, "", {"  ", "bob@x", ""}, "·", ""},
      {true, "", {"", "", ""}, "·", ""},
      {false, "CD", {"ana", "", "/p.png"}, "CD", ""},
      {false, "", {"ana", "", "/p.png"}, "•", ""},
  };
  for (const Case& c : cases) {
    CaptionPair pair = pair_from_feed(entry("k", "x", "x"));
    pair.self = c.self;
    pair.initials = c.initials;
    auto row = caption_pair_row(pair, 0, 0, c.me, kStrings);
    EXPECT_EQ(row.letter, c.letter) << c.me.name << c.initials;
    EXPECT_EQ(row.picture, c.picture) << c.me.name << c.initials;
    CaptionLive live;
    live.self = c.self;
    EXPECT_EQ(caption_live_row(live, c.me).letter, c.self ? c.letter : "•");
  }
}

TEST(CaptionRows, LinesOfAPairAndOfTheLiveLine) {
  const CaptionLine src = said("Bia", "br", "bom dia", CaptionTone::muted);
  auto pair = [](std::string dst, bool pending, std::optional<double> voice) {
    CaptionPair p =
        pair_from_feed({"k", CaptionSource::room, "Bia", false, "pt", "bom dia", "", 0});
    p.dst = std::move(dst);
    p.mt_pending = pending;
    p.voice_until = voice;
    return p;
  };
  struct Case {
    const char* name;
    CaptionPair pair;
    int rank;
    std::vector<CaptionLine> lines;
  };
  const Case cases[] = {
      {"translated",
       pair("good morning", false, {}),
       0,
       {src, arrow(line("good morning", CaptionTone::ink, true))}},
      {"older", pair("good morning", false, {}), 1, {src, arrow(line("good morning"))}},
      {"pending",
       pair("", true, {}),
       0,
       {src, arrow(line("Translating…", CaptionTone::muted, true))}},
      {"waiting", pair("", false, {}), 0, {src, dots(arrow(line("", CaptionTone::ink, true)))}},
      {"voice playing", pair("hi", false, 1001), 1, {src, speaker(arrow(line("hi")))}},
      {"voice over", pair("hi", false, 1000), 1, {src, arrow(line("hi"))}},
      {"said only",
       pair_from_feed({"k", CaptionSource::room, "Bia", false, "pt", "bom dia", "bom dia", 0}),
       0,
       {said("Bia", "br", "bom dia", CaptionTone::ink, true)}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(caption_pair_row(c.pair, c.rank, 1000, kMe, kStrings).lines, c.lines) << c.name;

  CaptionLive live{"live-in", false, "Bia", "", "en-GB", "good", false};
  CaptionLine speaking = said("Bia", "gb", "good…", CaptionTone::ink2);
  speaking.italic = true;
  speaking.max_lines = 2;
  EXPECT_EQ(caption_live_row(live, kMe).lines, std::vector<CaptionLine>{speaking});
  live.closing = true;
  CaptionLine closing = said("Bia", "gb", "good", CaptionTone::muted);
  closing.max_lines = 2;
  EXPECT_EQ(caption_live_row(live, kMe).lines,
            (std::vector<CaptionLine>{closing, dots(arrow(line("")))}));
}

TEST(CaptionBoard, BelowShowsTheTwoNewestPairsFadingOut) {
  CaptionBoardModel m;
  EXPECT_EQ(m.compose(CaptionMode::below, 0, kMe, kStrings, 300), platform::CaptionBoard{});
  m.on_event(sentence("out", 1, "um", "one"), 0);
  m.on_event(sentence("out", 2, "dois", "two"), 1000);
  m.on_event(sentence("out", 3, "três", "three"), 2000);
  EXPECT_EQ(m.compose(CaptionMode::island, 3000, kMe, kStrings, 300), platform::CaptionBoard{});

  auto board = m.compose(CaptionMode::below, 3000, kMe, kStrings, 300);
  EXPECT_EQ(board.layout, CaptionLayout::below);
  EXPECT_TRUE(board.hold_size);
  EXPECT_EQ(board.close_tip, "Close");
  ASSERT_EQ(board.rows.size(), 2u);
  EXPECT_EQ(board.rows[0].lines[1].text, "two");
  EXPECT_DOUBLE_EQ(board.rows[0].opacity, 0.6);
  EXPECT_FALSE(board.rows[0].lines[1].large);
  EXPECT_EQ(board.rows[1].lines[1].text, "three");
  EXPECT_DOUBLE_EQ(board.rows[1].opacity, 1);
  EXPECT_TRUE(board.rows[1].lines[1].large);
  EXPECT_EQ(board.rows[1].letter, "A");
  EXPECT_EQ(board.rows[1].picture, kMe.picture);

  board = m.compose(CaptionMode::below, 30'000, kMe, kStrings, 300);  // 28 s and 29 s old
  ASSERT_EQ(board.rows.size(), 2u);
  EXPECT_DOUBLE_EQ(board.rows[0].opacity, 0.25 * 0.6);
  EXPECT_DOUBLE_EQ(board.rows[1].opacity, 0.5);
  EXPECT_EQ(m.compose(CaptionMode::below, 32'000, kMe, kStrings, 300).layout,
            CaptionLayout::hidden);

  // A closing live line takes the newest place: one pair above it.
  m.on_event(partial("in", "hola"), 32'000);
  board = m.compose(CaptionMode::below, 32'100, kMe, kStrings, 300);
  ASSERT_EQ(board.rows.size(), 1u);
  EXPECT_EQ(board.rows[0].lines[0].text, "hola…");
  EXPECT_EQ(board.rows[0].letter, "•");
  m.on_event(sentence("out", 4, "quatro", "four"), 32'500);
  m.on_event(sentence("out", 5, "cinco", "five"), 32'600);
  board = m.compose(CaptionMode::below, 33'200, kMe, kStrings, 300);
  ASSERT_EQ(board.rows.size(), 2u);
  EXPECT_EQ(board.rows[0].lines[1].text, "five");
  EXPECT_DOUBLE_EQ(board.rows[0].opacity, 0.6);
  EXPECT_EQ(board.rows[1].lines, caption_live_row(*newest_live(m.live(), 33'200), kMe).lines);
}

TEST(CaptionBoard, PanelsShowTheRowsThatFitOrTheEmptyText) {
  CaptionBoardModel m;
  auto board = m.compose(CaptionMode::left, 0, kMe, kStrings, 400);
  platform::CaptionBoard want;
  want.layout = CaptionLayout::left;
  want.title = "Captions";
  want.empty = "Nothing yet";
  want.close_tip = "Close";
  EXPECT_EQ(board, want);
  board = m.compose(CaptionMode::free, 0, kMe, kStrings, 400);
  want.layout = CaptionLayout::free;
  want.title = "";
  want.drag_tip = "Drag";
  want.resize_tip = "Resize";
  EXPECT_EQ(board, want);

  for (int seq = 1; seq <= 5; ++seq) m.on_event(sentence("in", seq, "s", "t"), seq * 100);
  const double height = 56 + 46 * 3 + 28;  // three rows under the heading, four without it
  EXPECT_EQ(m.compose(CaptionMode::left, 1000, kMe, kStrings, height).rows.size(), 3u);
  EXPECT_EQ(m.compose(CaptionMode::free, 1000, kMe, kStrings, height).rows.size(), 4u);
  EXPECT_EQ(m.compose(CaptionMode::left, 1000, kMe, kStrings, std::nullopt).rows.size(), 5u);
  EXPECT_EQ(m.compose(CaptionMode::left, 1000, kMe, kStrings, 10).rows.size(), 1u);
  m.on_event(partial("in", "mais"), 1000);
  board = m.compose(CaptionMode::left, 1000, kMe, kStrings, height);
  ASSERT_EQ(board.rows.size(), 3u);  // two pairs and the live line
  EXPECT_EQ(board.rows[1].opacity, 1);
  EXPECT_EQ(board.rows[2].lines[0].text, "mais…");
}

TEST(CaptionBoard, WakesForTheNextFadeStepClosingLineOrVoiceEnd) {
  CaptionBoardModel m;
  m.compose(CaptionMode::below, 0, kMe, kStrings, std::nullopt);
  EXPECT_EQ(m.next_wake(0), std::nullopt);
  m.on_event(sentence("out", 1, "um", "one"), 0);
  m.compose(CaptionMode::below, 1000, kMe, kStrings, std::nullopt);
  EXPECT_EQ(m.next_wake(1000), 25'000);
  EXPECT_EQ(m.next_wake(25'995), 16);
  EXPECT_EQ(m.next_wake(27'000), 250);
  EXPECT_EQ(m.next_wake(30'000), std::nullopt);

  m.on_event(partial("out", "dois"), 1000);
  EXPECT_EQ(m.next_wake(1500), 700);
  EXPECT_EQ(m.next_wake(2500), 23'500);

  const auto audio = [](std::string_view type, double duration) {
    return Json{{"direction", "out"},
                {"event", {{"type", type}, {"seq", 1}, {"duration_s", duration}}}};
  };
  m.on_event(audio("audio_start", 0), 3000);
  EXPECT_EQ(m.next_wake(3000), 8000);
  EXPECT_TRUE(m.compose(CaptionMode::below, 3000, kMe, kStrings, {}).rows[0].lines[1].speaker);
  m.on_event(audio("audio_end", 3), 4000);
  EXPECT_EQ(m.next_wake(4000), 2000);
  EXPECT_EQ(m.next_wake(5990), 50);
  EXPECT_FALSE(m.compose(CaptionMode::below, 6000, kMe, kStrings, {}).rows[0].lines[1].speaker);

  m.compose(CaptionMode::island, 6000, kMe, kStrings, {});
  EXPECT_EQ(m.next_wake(6000), std::nullopt);

  // Windows long over are forgotten rather than kept for as long as the program runs.
  auto later = audio("audio_start", 0);
  later["event"]["seq"] = 2;
  m.on_event(later, 700'000);
  EXPECT_EQ(m.live().voices.size(), 1u);
}

TEST(CaptionBoard, OnlyTheRowsAPanelHoldsWakeItToFade) {
  CaptionBoardModel m;
  m.on_event(sentence("out", 1, "um", "one"), 0);
  m.on_event(sentence("out", 2, "dois", "two"), 5000);
  m.compose(CaptionMode::left, 27'000, kMe, kStrings, std::nullopt);
  EXPECT_EQ(m.next_wake(27'000), 250);
  m.compose(CaptionMode::left, 27'000, kMe, kStrings, 56 + 46);
  EXPECT_EQ(m.next_wake(27'000), 4000);
  m.compose(CaptionMode::below, 27'000, kMe, kStrings, 56 + 46);  // two rows whatever its height
  EXPECT_EQ(m.next_wake(27'000), 250);
}

// The user's own sentence, said at 0.
CaptionPair pill_pair(std::optional<double> voice_until = std::nullopt) {
  return {.key = "out-1",
          .self = true,
          .name = {},
          .initials = {},
          .src_lang = "pt",
          .src = "bom dia",
          .dst = "good morning",
          .same = false,
          .mt_pending = false,
          .at = 0,
          .voice_until = voice_until};
}

TEST(CaptionPill, TheNewestPairUntilItFadesOrTheLiveLineClosesAndTheLiveLine) {
  const CaptionPair pair = pill_pair();
  const CaptionLive live{"live-out", true, "", "", "pt", "tudo bem", false};
  CaptionLive closing = live;
  closing.closing = true;
  struct Case {
    const char* what;
    std::optional<CaptionPair> pair;
    std::optional<CaptionLive> live;
    int64_t now;
    std::vector<std::string> rows;  // each row's texts, its lines joined by "|"
    int pair_lines;                 // the pair's lines' limit
    double opacity;                 // the first row's
  };
  const std::vector<Case> cases{
      {"nothing", std::nullopt, std::nullopt, 0, {}, 0, 0},
      {"a pair alone, two lines", pair, std::nullopt, 1000, {"bom dia|good morning"}, 2, 1},
      {"under a live line, one", pair, live, 1000, {"bom dia|good morning", "tudo bem…"}, 1, 1},
      {"a closing line takes its place", pair, closing, 1000, {"tudo bem|"}, 0, 1},
      {"fading at 27 s", pair, std::nullopt, 27'000, {"bom dia|good morning"}, 2, 0.75},
      {"gone at 30 s", pair, std::nullopt, 30'000, {}, 0, 0},
      {"the live line outlives it", pair, live, 30'000, {"tudo bem…"}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::CaptionBoard board = compose_pill(c.pair, c.live, c.now, kMe, kStrings);
    EXPECT_EQ(board.layout, CaptionLayout::pill);
    EXPECT_TRUE(board.hold_size);
    std::vector<std::string> rows;
    for (const auto& row : board.rows) {
      std::string text;
      for (const auto& l : row.lines) text += (text.empty() ? "" : "|") + l.text;
      rows.push_back(text);
    }
    EXPECT_EQ(rows, c.rows);
    if (c.pair_lines) {
      for (const auto& l : board.rows[0].lines) {
        EXPECT_EQ(l.max_lines, c.pair_lines);
      }
      EXPECT_TRUE(board.rows[0].lines[1].large);
    }
    if (!board.rows.empty()) {
      EXPECT_DOUBLE_EQ(board.rows[0].opacity, c.opacity);
    }
  }
}

TEST(CaptionPill, WakesForItsPairsFadeAndVoiceOnly) {
  const CaptionPair pair = pill_pair(3000);
  const CaptionLive closing{"live-out", true, "", "", "pt", "tudo", true};
  EXPECT_EQ(pill_next_wake(pair, std::nullopt, 1000), 2000);
  EXPECT_TRUE(compose_pill(pair, std::nullopt, 1000, kMe, kStrings).rows[0].lines[1].speaker);
  EXPECT_EQ(pill_next_wake(pair, std::nullopt, 3000), 23'000);
  EXPECT_EQ(pill_next_wake(pair, std::nullopt, 27'000), 250);
  EXPECT_EQ(pill_next_wake(pair, std::nullopt, 30'000), std::nullopt);
  // Not shown: nothing of it wakes anyone.
  EXPECT_EQ(pill_next_wake(pair, closing, 1000), std::nullopt);
  EXPECT_EQ(pill_next_wake(std::nullopt, closing, 1000), std::nullopt);
}

}  // namespace
}  // namespace tolvera
