// Run identity: session ids, the restart fingerprint, the original-audio level, ear gains,
// and the session-state record the pages receive.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/event.hpp"
#include "engine/identity.hpp"
#include "platform_fake/fake_services.hpp"
#include "settings/record.hpp"

namespace tolvera {
namespace {

TEST(ShortId, EncodesTheFirstNineBytesAsBase64Url) {
  std::array<uint8_t, 16> zeros{};
  std::array<uint8_t, 16> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(short_id_base64url(zeros), "AAAAAAAAAAAA");
  EXPECT_EQ(short_id_base64url(ones), "____________");
  std::array<uint8_t, 16> dashes{0xFB, 0xEF, 0xBE, 0x00, 0x10, 0x83, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(short_id_base64url(dashes), "----ABCD____");
}

TEST(ShortId, NewIdsAreTwelveUrlSafeCharactersAndDiffer) {
  const std::string a = new_session_id();
  const std::string b = new_session_id();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Fingerprint, IgnoresTokenAndSessionButNotDirectionsOrHello) {
  platform::fake::FakeEnvironment env;
  Settings base;
  base.myLang = "pt";
  base.token = "one";
  const std::string fp = session_fingerprint(env, base);

  Settings token = base;
  token.token = "two";
  token.sessionId = "other";
  EXPECT_EQ(session_fingerprint(env, token), fp);

  EXPECT_TRUE(fp.ends_with("|11"));
  Settings out_only = base;
  out_only.translateIn = false;
  EXPECT_TRUE(session_fingerprint(env, out_only).ends_with("|10"));

  Settings voice = base;
  voice.voiceId = "v2";
  EXPECT_NE(session_fingerprint(env, voice), fp);
  EXPECT_EQ(fp.find("\"token\""), std::string::npos);

  // Without a language of its own the user speaks the system's.
  Settings system = base;
  system.myLang = "";
  env.set_ui_language("pt-BR");
  EXPECT_EQ(session_fingerprint(env, system), fp);
  env.set_ui_language("fr-FR");
  EXPECT_NE(session_fingerprint(env, system), fp);
}

TEST(OriginalAudioLevel, FollowsTheSwitchesWithFallbacksAndHundredths) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    bool hear, bed;
    float caption, bedLevel, want;
  };
  const Case cases[] = {
      {true, false, 1.7f, 0.5f, 1.0f},    {true, false, nan, 0.5f, 1.0f},
      {true, true, 0.42f, 0.9f, 0.42f},   {false, true, 0.5f, -0.2f, 0.0f},
      {false, true, 0.5f, 0.333f, 0.33f}, {false, true, 0.5f, 0.125f, 0.13f},
      {false, true, 0.5f, inf, 0.25f},    {false, false, 0.7f, 0.7f, 0.0f},
  };
  for (const Case& c : cases) {
    Settings s;
    s.hearOriginal = c.hear;
    s.originalBed = c.bed;
    s.captionLevel = c.caption;
    s.originalBedLevel = c.bedLevel;
    EXPECT_FLOAT_EQ(original_audio_level(s), c.want)
        << c.hear << c.bed << " " << c.caption << " " << c.bedLevel;
  }
}

TEST(EarGains, ClampAndSilenceOnlyTheExactOtherEar) {
  struct Case {
    float volume;
    const char* ear;
    EarGains want;
  };
  const Case cases[] = {
      {0.5f, "right", {0.0f, 0.5f}}, {2.0f, "left", {1.0f, 0.0f}}, {0.5f, "Right", {0.5f, 0.5f}},
      {-1.0f, "both", {0.0f, 0.0f}}, {0.8f, "", {0.8f, 0.8f}},
  };
  for (const Case& c : cases) EXPECT_EQ(ear_gains(c.volume, c.ear), c.want) << c.ear;
}

TEST(SessionEventRecord, WritesNineMembersInOrder) {
  SessionEvent idle = session_event_new("out", SessionState::Connecting);
  EXPECT_EQ(write_session_event(idle),
            R"({"direction":"out","state":"connecting","detail":"","src":"","dst":"",)"
            R"("voice":"","server":null,"engines":null,"stage":""})");

  SessionEvent ready = session_status("in", SessionState::Ready, "ok \"now\"");
  ready.src = "en";
  ready.server = std::make_shared<nlohmann::json>(nlohmann::json{{"z", 1}, {"a", "x"}});
  ready.engines = std::make_shared<nlohmann::json>(nlohmann::json::array({"s2s"}));
  ready.stage = "live";
  EXPECT_EQ(write_session_event(ready),
            R"({"direction":"in","state":"ready","detail":"ok \"now\"","src":"en","dst":"",)"
            R"("voice":"","server":{"a":"x","z":1},"engines":["s2s"],"stage":"live"})");
  // Texts and server values that are not UTF-8 still give valid JSON.
  SessionEvent odd = session_status("room", SessionState::Error, "a\tb\x01\xC3(");
  odd.server = std::make_shared<nlohmann::json>(nlohmann::json{{"name", "\xC3("}});
  odd.voice = "ção";
  EXPECT_EQ(write_session_event(odd),
            R"({"direction":"room","state":"error","detail":"a\tb\u0001�(","src":"",)"
            R"("dst":"","voice":"ção","server":{"name":"�("},"engines":null,)"
            R"("stage":""})");
  const char* names[] = {"idle", "connecting", "ready", "reconnecting", "closed", "error"};
  for (int code = 0; code < 6; ++code) {
    EXPECT_EQ(session_state_name(static_cast<SessionState>(code)), names[code]);
  }
}

}  // namespace
}  // namespace tolvera
