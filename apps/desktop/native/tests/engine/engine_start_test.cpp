// Start checks and the pure pieces of the start pipeline.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/start.hpp"

namespace tolvera {
namespace {

// The error text, or "" for a success.
template <class T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

SalaJoin join_with(std::string room, std::string role, std::string speaks, std::string hears) {
  SalaJoin join;
  join.room = std::move(room);
  join.role = std::move(role);
  join.speaks = std::move(speaks);
  join.hears = std::move(hears);
  return join;
}

TEST(ValidateSalaJoin, CasesInOrder) {
  struct Case {
    SalaJoin join;
    std::string expected;  // "" = valid
  };
  const std::string r64(64, 'a');
  const Case cases[] = {
      {join_with("abc", "participant", "pt", "en"), "invalid_room"},
      {join_with("abcd", "participant", "pt", "en"), ""},
      {join_with(r64, "participant", "pt", "en"), ""},
      {join_with(r64 + "a", "participant", "pt", "en"), "invalid_room"},
      {join_with("ab cd", "participant", "pt", "en"), "invalid_room"},
      {join_with("ab-c_D9", "participant", "pt", "en"), ""},
      {join_with("sala\xc3\xa9", "participant", "pt", "en"), "invalid_room"},
      // the room is checked before the languages
      {join_with("abc", "listener", "xx", "auto"), "invalid_room"},
      {join_with("abcd", "participant", "pt", "auto"), "invalid_language"},
      {join_with("abcd", "participant", "pt", "EN"), "invalid_language"},
      {join_with("abcd", "listener", "klingon", "en"), ""},
      {join_with("abcd", "Listener", "klingon", "en"), "invalid_language"},
      {join_with("abcd", "participant", "auto", "pt-PT"), ""},
      {join_with("abcd", "participant", "", "en"), "invalid_language"},
  };
  for (const Case& c : cases) {
    auto r = validate_sala_join(c.join);
    if (c.expected.empty())
      EXPECT_TRUE(r.has_value()) << c.join.room << "/" << c.join.role;
    else
      EXPECT_EQ(err(r), c.expected) << c.join.room << "/" << c.join.role;
  }
}

TEST(SettingsApplyRuntime, OverrideRules) {
  RuntimeOverride over;
  over.server_url = "  wss://pod-1.example.net \t";
  over.token = " tok ";
  over.voice_id = "   ";

  Settings empty;
  empty.serverUrl.clear();
  empty.voiceId = "kept";
  Settings applied = settings_apply_runtime(empty, over, false);
  EXPECT_EQ(applied.serverUrl, "wss://pod-1.example.net");
  EXPECT_EQ(applied.token, "tok");
  EXPECT_EQ(applied.voiceId, "kept");  // blank override changes nothing

  Settings pod;
  pod.serverUrl = "wss://<pod>-8010.example.net";
  EXPECT_EQ(settings_apply_runtime(pod, over, true).serverUrl, "wss://pod-1.example.net");

  Settings real;
  real.serverUrl = "wss://env.example.net";
  EXPECT_EQ(settings_apply_runtime(real, over, true).serverUrl, "wss://env.example.net");
  EXPECT_EQ(settings_apply_runtime(real, over, false).serverUrl, "wss://pod-1.example.net");
}

TEST(TicketWanted, Table) {
  EXPECT_TRUE(ticket_wanted(true, "tok", false, false));
  EXPECT_FALSE(ticket_wanted(false, "tok", false, false));
  EXPECT_FALSE(ticket_wanted(true, "  ", false, false));
  EXPECT_FALSE(ticket_wanted(true, "fake-badge", false, false));
  EXPECT_FALSE(ticket_wanted(true, " fake-badge ", false, false));
  EXPECT_FALSE(ticket_wanted(true, "tok", true, false));
  EXPECT_FALSE(ticket_wanted(true, "tok", false, true));
}

TEST(TicketFresh, ThirtyOneSecondsAfterAStop) {
  EXPECT_TRUE(ticket_fresh(0, 1000));
  EXPECT_FALSE(ticket_fresh(1000, 1030));
  EXPECT_TRUE(ticket_fresh(1000, 1031));
  EXPECT_FALSE(ticket_fresh(1000, 1000));
}

TEST(ParticipantId, KeepsAllowedCharactersUpTo48) {
  std::array<uint8_t, 16> uuid{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back("aZ9-.:_"[i % 7]);
  EXPECT_EQ(participant_id(sixty, uuid), sixty.substr(0, 48));
  EXPECT_EQ(participant_id("jo\xc3\xa3o silva!", uuid), "joosilva");
  EXPECT_EQ(participant_id("", uuid), "pc-deadbeef");
  EXPECT_EQ(participant_id("   \xc3\xa9", uuid), "pc-deadbeef");
}

TEST(StartChecks, ServerAndDirections) {
  Settings s;
  s.serverUrl = "wss://<pod>-8010.example.net";
  auto r = start_checks(s, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StartErrorKind::NoServer);
  EXPECT_TRUE(
      r.error().text.starts_with("informe a URL do servidor em Ajustes (ex.: wss://<pod>-8010."));
  EXPECT_TRUE(r.error().text.ends_with(")"));

  s.serverUrl.clear();
  EXPECT_EQ(start_checks(s, false, std::nullopt).error().kind, StartErrorKind::NoServer);
  EXPECT_TRUE(start_checks(s, true, std::nullopt));  // the ticket names the server

  s.serverUrl = "wss://real.example.net";
  s.translateOut = s.translateIn = false;
  r = start_checks(s, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ative pelo menos uma direção (o que eu falo / o que eles falam)");

  Settings original;
  original.serverUrl.clear();
  original.voiceMode = "original";
  r = start_checks(original, false, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, RunKind::Original);
  EXPECT_FALSE(original.translateOut);
  EXPECT_FALSE(original.translateIn);
}

TEST(StartChecks, RoomRulesChangeTheDirections) {
  Settings s;
  s.serverUrl = "wss://real.example.net";
  s.translateOut = s.translateIn = true;
  SalaJoin join = join_with("room1", "listener", "", "en");
  auto r = start_checks(s, false, join);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, RunKind::RoomListener);
  EXPECT_FALSE(s.translateOut);
  EXPECT_FALSE(s.translateIn);

  s.translateOut = s.translateIn = true;
  join.role = "participant";
  join.speaks = "pt";
  join.callVoice = "original";
  EXPECT_EQ(start_checks(s, false, join).value_or(RunKind::Plain), RunKind::RoomParticipant);
  EXPECT_FALSE(s.translateOut);

  s.translateOut = true;
  join.callVoice = "auto";
  ASSERT_TRUE(start_checks(s, false, join));
  EXPECT_TRUE(s.translateOut);

  // both directions off is fine in a room; a bad join is not
  s.translateOut = s.translateIn = false;
  EXPECT_TRUE(start_checks(s, false, join));
  join.hears = "auto";
  EXPECT_EQ(start_checks(s, false, join).error().text, "invalid_language");
}

TEST(RoomHello, MembersByRole) {
  Settings s;
  s.voiceId = "  v1 ";
  SalaJoin join = join_with("room1", "participant", "", "en");
  join.displayName = std::string(79, 'a') + "\xc3\xa9" + "zz";
  join.owner = true;
  nlohmann::json hello = room_hello(join, s, "pid");
  EXPECT_EQ(
      hello.dump(),
      R"({"display_name":")" + std::string(79, 'a') + "\xc3\xa9" +
          R"(","hears":"en","mode":"room","owner":true,"participant_id":"pid","role":"participant","room":"room1","speaks":"auto","type":"hello","v":2,"voice":"v1"})");

  join.role = "listener";
  join.owner = false;
  join.displayName = "Ana";
  EXPECT_EQ(
      room_hello(join, s, "pid").dump(),
      R"({"display_name":"Ana","hears":"en","mode":"room","participant_id":"pid","role":"listener","room":"room1","type":"hello","v":2})");
}

}  // namespace
}  // namespace tolvera
