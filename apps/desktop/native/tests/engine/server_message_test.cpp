// The one reader of translation-server messages: each kind and field read from real message
// texts, odd fields read as absent without losing the rest, and the session-ending error.
#include "engine/server_message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvera {
namespace {

using nlohmann::json;

ServerMessage read(std::string_view text) {
  return read_server_fields(json::parse(text));
}

TEST(ServerMessageReader, EachTypeHasItsKindAndAnythingElseIsOther) {
  const std::pair<const char*, ServerKind> cases[] = {
      {"ready", ServerKind::Ready},
      {"partial", ServerKind::Partial},
      {"sentence", ServerKind::Sentence},
      {"audio_start", ServerKind::AudioStart},
      {"audio_end", ServerKind::AudioEnd},
      {"passthrough", ServerKind::Passthrough},
      {"status", ServerKind::Status},
      {"error", ServerKind::Error},
      {"bye", ServerKind::Bye},
      {"roster", ServerKind::Roster},
      {"snapshot_now", ServerKind::SnapshotNow},
      {"track", ServerKind::Track},
      {"room", ServerKind::Room},
      {"caption", ServerKind::Caption},
      {"audio_chunk", ServerKind::Other},
      {"Partial", ServerKind::Other},
      {"", ServerKind::Other},
  };
  for (const auto& [type, kind] : cases) {
    EXPECT_EQ(read(json{{"type", type}}.dump()).kind, kind) << type;
    EXPECT_EQ(read(json{{"type", type}}.dump()).type, type);
  }
  for (const char* text : {R"({"type":5})", R"({"seq":1})", R"(["partial"])", "null", R"("bye")"})
    EXPECT_EQ(read(text).kind, ServerKind::Other) << text;
}

// Every field the native side acts on, as sent; one field of another type is absent and
// the others still read.
TEST(ServerMessageReader, FieldsReadAsSentAndOddOnesAsAbsent) {
  const ServerMessage ready =
      read(R"({"type":"ready","mode":"room","owner":true,"participant_id":"p1","src":"pt",)"
           R"("hears":"en","voice":"v","stage":"warm","server":{"v":2},"engines":null})");
  EXPECT_EQ(ready.mode, "room");
  EXPECT_TRUE(ready.owner);
  EXPECT_EQ(ready.participantId, "p1");
  EXPECT_EQ(ready.src, "pt");
  EXPECT_EQ(ready.dst, std::nullopt);
  EXPECT_EQ(ready.hears, "en");
  EXPECT_EQ(ready.voice, "v");
  EXPECT_EQ(ready.stage.value, "warm");
  ASSERT_TRUE(ready.server);
  EXPECT_EQ(*ready.server, json({{"v", 2}}));
  EXPECT_FALSE(ready.engines);

  const ServerMessage odd =
      read(R"({"type":"ready","owner":"yes","participant_id":7,"src":["pt"],"voice":"v",)"
           R"("seq":1.5,"stage":3,"track":70000,"listeners":-2,"bytes":-1})");
  EXPECT_EQ(odd.kind, ServerKind::Ready);
  EXPECT_FALSE(odd.owner);
  EXPECT_EQ(odd.participantId, "");
  EXPECT_EQ(odd.src, std::nullopt);
  EXPECT_EQ(odd.voice, "v");
  EXPECT_EQ(odd.seq.value, std::nullopt);
  EXPECT_TRUE(odd.seq.given);
  EXPECT_EQ(odd.stage.value, std::nullopt);
  EXPECT_TRUE(odd.stage.given);
  EXPECT_EQ(odd.track, std::nullopt);
  EXPECT_EQ(odd.listeners, std::nullopt);
  EXPECT_EQ(odd.bytes, std::nullopt);

  const ServerMessage roster = read(
      R"({"type":"roster","participants":[{},{},{}],"langs":["pt","en"],"vision":{"every_s":5}})");
  EXPECT_EQ(roster.participants, 3u);
  EXPECT_EQ(roster.langs, R"(["pt","en"])");
  EXPECT_TRUE(roster.vision.watching);
  EXPECT_EQ(roster.vision.everyS, 5u);
  EXPECT_FALSE(read(R"({"type":"roster","vision":{"every_s":null}})").vision.watching);
  EXPECT_EQ(read(R"({"type":"roster"})").langs, "null");

  const ServerMessage track =
      read(R"({"type":"track","track":3,"speaker":"ana","lang":"pt","seq":9,"bytes":640})");
  EXPECT_EQ(track.track, 3);
  EXPECT_EQ(track.speaker, "ana");
  EXPECT_EQ(track.lang, "pt");
  EXPECT_EQ(track.seq.value, 9);
  EXPECT_EQ(track.bytes, 640u);
  EXPECT_EQ(read(R"({"type":"room","listeners":4})").listeners, 4u);
  EXPECT_TRUE(read(R"({"type":"caption","final":true})").final);
  EXPECT_FALSE(read(R"({"type":"caption","final":1})").final);
  const ServerMessage none = read(R"({"type":"partial","seq":null})");
  EXPECT_FALSE(none.seq.given);
  EXPECT_EQ(none.seq.value, std::nullopt);
}

TEST(ServerMessageReader, OnlyAnErrorWithACodeAndNoSentenceOrStageEndsTheSession) {
  EXPECT_EQ(server_error_of(read(R"({"type":"error","code":" c ","message":"m"})")),
            std::make_pair(std::string("c"), std::string("m")));
  EXPECT_EQ(server_error_of(read(R"({"type":"error","code":"c","seq":null})")),
            std::make_pair(std::string("c"), std::string("")));
  for (const char* text :
       {R"({"type":"error","code":"c","seq":4})", R"({"type":"error","code":"c","seq":"x"})",
        R"({"type":"error","code":"c","stage":"asr"})", R"({"type":"status","code":"c"})",
        R"({"type":"error"})"})
    EXPECT_EQ(server_error_of(read(text)), std::nullopt) << text;
}

// Only a partial stands for the ones before it; a final, a sentence or anything else never
// does.
TEST(ServerMessageReader, OnlyPartialsHaveALatestKey) {
  struct Case {
    const char* direction;
    const char* text;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"in", R"({"type":"partial","text":"ol"})", "partial/in"},
      {"out", R"({"type":"partial"})", "partial/out"},
      {"room", R"({"type":"caption","final":false,"speaker":"ana"})", "caption/room/ana"},
      {"room", R"({"type":"caption","speaker":"bo"})", "caption/room/bo"},
      {"room", R"({"type":"caption","final":true,"speaker":"ana"})", std::nullopt},
      {"room", R"({"type":"caption","final":false})", std::nullopt},
      {"in", R"({"type":"sentence","seq":1})", std::nullopt},
      {"in", R"({"type":"audio_start","seq":1})", std::nullopt},
      {"in", R"({"type":"status","stage":"asr"})", std::nullopt},
      {"in", R"({"type":"caption_tr"})", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server_latest_key(c.direction, read(c.text)), c.key) << c.direction << " " << c.text;
}

}  // namespace
}  // namespace tolvera
