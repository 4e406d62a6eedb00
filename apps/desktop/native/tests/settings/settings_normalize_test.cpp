// Normalisation, the language helpers with the system language taken from the environment,
// and the server hello built from a record.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform_fake/fake_services.hpp"
#include "settings/settings.hpp"

namespace tolvera {
namespace {

using Strings = std::vector<std::string>;

// A known system language and no overrides, whatever the machine's environment holds.
class SettingsEnvTest : public ::testing::Test {
 protected:
  SettingsEnvTest() { env.set_ui_language("pt-BR"); }
  // An unset value (nullptr) removes the variable.
  void set(const char* name, const char* value) {
    if (value)
      env.set(name, value);
    else
      env.unset(name);
  }
  platform::fake::FakeEnvironment env;
};

using Normalize = SettingsEnvTest;

TEST_F(Normalize, Table) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> set;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"pinned fields",
       [](Settings& s) {
         s.translateOut = false;
         s.callGate = false;
         s.gateMs = 50;
         s.micDevice = "Mic";
         s.phonesDevice = "Fones";
       },
       [](const Settings& s) {
         EXPECT_TRUE(s.translateOut);
         EXPECT_TRUE(s.callGate);
         EXPECT_EQ(s.gateMs, 300u);
         EXPECT_EQ(s.micDevice, "");
         EXPECT_EQ(s.phonesDevice, "");
       }},
      {"opacity low", [](Settings& s) { s.barOpacity = 0; },
       [](const Settings& s) { EXPECT_EQ(s.barOpacity, 40); }},
      {"opacity kept", [](Settings& s) { s.barOpacity = 41; },
       [](const Settings& s) { EXPECT_EQ(s.barOpacity, 41); }},
      {"opacity high", [](Settings& s) { s.barOpacity = 255; },
       [](const Settings& s) { EXPECT_EQ(s.barOpacity, 100); }},
      {"scale 0.49", [](Settings& s) { s.barScale = 0.49f; },
       [](const Settings& s) { EXPECT_EQ(s.barScale, 1.0f); }},
      {"scale 0.5", [](Settings& s) { s.barScale = 0.5f; },
       [](const Settings& s) { EXPECT_EQ(s.barScale, 0.5f); }},
      {"scale 2.0", [](Settings& s) { s.barScale = 2.0f; },
       [](const Settings& s) { EXPECT_EQ(s.barScale, 2.0f); }},
      {"scale 2.01", [](Settings& s) { s.barScale = 2.01f; },
       [](const Settings& s) { EXPECT_EQ(s.barScale, 1.0f); }},
      {"scale inf", [](Settings& s) { s.barScale = std::numeric_limits<float>::infinity(); },
       [](const Settings& s) { EXPECT_EQ(s.barScale, 1.0f); }},
      {"volume clamp and ear",
       [](Settings& s) {
         s.monitor.volume = 2.0f;
         s.monitor.ear = "Left";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.monitor.volume, 1.0f);
         EXPECT_EQ(s.monitor.ear, "both");
       }},
      {"volume NaN", [](Settings& s) { s.monitor.volume = std::nanf(""); },
       [](const Settings& s) { EXPECT_EQ(s.monitor.volume, 0.6f); }},
      {"ptt release", [](Settings& s) { s.pttReleaseMs = 5000; },
       [](const Settings& s) { EXPECT_EQ(s.pttReleaseMs, 3000u); }},
      {"ptt keys",
       [](Settings& s) {
         s.pttKeys = {"Ctrl", "Ctrl", " ", "Alt", "Ctrl"};
       },
       [](const Settings& s) {
         EXPECT_EQ(s.pttKeys, (Strings{"Ctrl", "Alt", "Ctrl"}));
       }},
      {"ptt keys untrimmed",
       [](Settings& s) {
         s.pttKeys = {" A", "", " A", "B"};
       },
       [](const Settings& s) {
         EXPECT_EQ(s.pttKeys, (Strings{" A", "B"}));
       }},
      {"enumerations",
       [](Settings& s) {
         s.activation = "PTT";
         s.pttMode = "toggle";
         s.tourState = "later";
         s.barAutoCollapseS = 10;
         s.meetingReminderMin = 10;
         s.barAnchor = "bottom";
         s.barAccent = "red";
         s.roomVisibility = "Public";
         s.voiceMode = "original";
         s.uiLocale = "pt-PT";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.activation, "always");
         EXPECT_EQ(s.pttMode, "toggle");
         EXPECT_EQ(s.tourState, "");
         EXPECT_EQ(s.barAutoCollapseS, 5u);
         EXPECT_EQ(s.meetingReminderMin, 10u);
         EXPECT_EQ(s.barAnchor, "top-center");
         EXPECT_EQ(s.barAccent, "green");
         EXPECT_EQ(s.roomVisibility, "private");
         EXPECT_EQ(s.voiceMode, "original");
         EXPECT_EQ(s.uiLocale, "");
       }},
      {"compact none", [](Settings& s) { s.barCompact = "none"; },
       [](const Settings& s) { EXPECT_EQ(s.barCompact, "buttons"); }},
      {"compact wave", [](Settings& s) { s.barCompact = "wave"; },
       [](const Settings& s) { EXPECT_EQ(s.barCompact, "caption"); }},
      {"compact empty", [](Settings& s) { s.barCompact = ""; },
       [](const Settings& s) { EXPECT_EQ(s.barCompact, "caption"); }},
      {"caption rooms", [](Settings& s) { s.captionMode = "rooms"; },
       [](const Settings& s) { EXPECT_EQ(s.captionMode, "below"); }},
      {"caption Rooms", [](Settings& s) { s.captionMode = "Rooms"; },
       [](const Settings& s) { EXPECT_EQ(s.captionMode, "island"); }},
      {"caption rect zero width",
       [](Settings& s) {
         s.captionFree = ScreenRect{1, 2, 0, 10};
       },
       [](const Settings& s) { EXPECT_FALSE(s.captionFree); }},
      {"caption rect too tall",
       [](Settings& s) {
         s.captionFree = ScreenRect{1, 2, 10, 20001};
       },
       [](const Settings& s) { EXPECT_FALSE(s.captionFree); }},
      {"caption rect largest",
       [](Settings& s) {
         s.captionFree = ScreenRect{-99999, 2, 20000, 20000};
       },
       [](const Settings& s) {
         EXPECT_EQ(s.captionFree, (ScreenRect{-99999, 2, 20000, 20000}));
       }},
      {"levels",
       [](Settings& s) {
         s.originalBedLevel = 0.125f;
         s.captionLevel = -0.2f;
       },
       [](const Settings& s) {
         EXPECT_EQ(s.originalBedLevel, 0.13f);
         EXPECT_EQ(s.captionLevel, 0.0f);
       }},
      {"levels high and NaN",
       [](Settings& s) {
         s.originalBedLevel = 1.7f;
         s.captionLevel = std::nanf("");
       },
       [](const Settings& s) {
         EXPECT_EQ(s.originalBedLevel, 1.0f);
         EXPECT_EQ(s.captionLevel, 1.0f);
       }},
      {"camera delay", [](Settings& s) { s.cameraDelay.manualMs = 4001; },
       [](const Settings& s) { EXPECT_EQ(s.cameraDelay.manualMs, 4000u); }},
      {"session blank", [](Settings& s) { s.sessionId = "   "; },
       [](const Settings& s) { EXPECT_EQ(s.sessionId, "desktop"); }},
      {"session kept untrimmed", [](Settings& s) { s.sessionId = " a "; },
       [](const Settings& s) { EXPECT_EQ(s.sessionId, " a "); }},
      {"placeholders",
       [](Settings& s) {
         s.voices = {{"1", "x [VOZES_DO_USUARIO]", "generic"},
                     {"2", "  ", "generic"},
                     {"3", "Ana", "clone"}};
         s.account.name = "[CONTA_DO_USUARIO]";
         s.account.email = "a@b.c";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.voices, (std::vector<VoiceEntry>{{"3", "Ana", "clone"}}));
         EXPECT_EQ(s.account.name, "");
         EXPECT_EQ(s.account.email, "a@b.c");
       }},
      {"cable to ordinary speaker", [](Settings& s) { s.cableDevice = "Alto-falantes"; },
       [](const Settings& s) { EXPECT_EQ(s.cableDevice, "CABLE Input"); }},
      {"cable with driver name",
       [](Settings& s) { s.cableDevice = "CABLE Input (VB-Audio Virtual Cable)"; },
       [](const Settings& s) { EXPECT_EQ(s.cableDevice, "CABLE Input (VB-Audio Virtual Cable)"); }},
      {"cable double encoded", [](Settings& s) { s.cableDevice = "Tolvera Phone (Ã\xC2\xA1udio)"; },
       [](const Settings& s) { EXPECT_EQ(s.cableDevice, "CABLE Input"); }},
      {"capture cable loopback",
       [](Settings& s) { s.callCapture = "loopback:CABLE Output (VB-Audio Virtual Cable)"; },
       [](const Settings& s) { EXPECT_EQ(s.callCapture, ""); }},
      {"capture own device", [](Settings& s) { s.callCapture = "Tolvera Speaker"; },
       [](const Settings& s) { EXPECT_EQ(s.callCapture, ""); }},
      {"capture voicemeeter", [](Settings& s) { s.callCapture = "loopback:VoiceMeeter Input"; },
       [](const Settings& s) { EXPECT_EQ(s.callCapture, "loopback:VoiceMeeter Input"); }},
      {"capture own speaker ref", [](Settings& s) { s.callCapture = " TOLVERA:Speaker"; },
       [](const Settings& s) { EXPECT_EQ(s.callCapture, " TOLVERA:Speaker"); }},
      {"capture microphone", [](Settings& s) { s.callCapture = "Microfone (USB) "; },
       [](const Settings& s) { EXPECT_EQ(s.callCapture, "Microfone (USB) "); }},
      {"capture repaired", [](Settings& s) { s.callCapture = "Microfone (Ã¡udio)"; },
       [](const Settings& s) { EXPECT_EQ(s.callCapture, "Microfone (áudio)"); }},
      {"token and url trimmed",
       [](Settings& s) {
         s.token = "  t  ";
         s.serverUrl = " wss://a ";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.token, "t");
         EXPECT_EQ(s.serverUrl, "wss://a");
       }},
      // Languages, with the system language "pt".
      {"exact myLang only",
       [](Settings& s) {
         s.myLang = "PT";
         s.otherLangs = {"ES"};
       },
       [](const Settings& s) {
         EXPECT_EQ(s.myLang, "");
         EXPECT_EQ(s.otherLangs, (Strings{"en", "es"}));
         EXPECT_EQ(s.targetLang, "en");
       }},
      {"unknown target",
       [](Settings& s) {
         s.myLang = "pt";
         s.targetLang = "xx";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.targetLang, "en");
         EXPECT_EQ(s.otherLangs, (Strings{"en"}));
       }},
      {"target equals my",
       [](Settings& s) {
         s.myLang = "pt";
         s.targetLang = "pt";
       },
       [this](const Settings& s) {
         EXPECT_EQ(s.otherLangs, (Strings{"en"}));
         EXPECT_EQ(s.targetLang, "pt");
         EXPECT_EQ(settings_normalize(env, s).targetLang, "en");
       }},
      {"english speaker",
       [](Settings& s) {
         s.myLang = "en";
         s.targetLang = "en";
       },
       [](const Settings& s) { EXPECT_EQ(s.otherLangs, (Strings{"pt"})); }},
      {"target moves to front",
       [](Settings& s) {
         s.myLang = "pt";
         s.targetLang = "fr";
         s.otherLangs = {"ES", "es", "pt", "de", "fr"};
       },
       [](const Settings& s) {
         EXPECT_EQ(s.otherLangs, (Strings{"fr", "es", "de"}));
         EXPECT_EQ(s.targetLang, "fr");
       }},
      {"legacy other language",
       [](Settings& s) {
         s.myLang = "pt";
         s.targetLang = "pt";
         s.otherLang = "es ";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.otherLangs, (Strings{"es"}));
         EXPECT_EQ(s.targetLang, "es");
         EXPECT_EQ(s.otherLang, "");
       }},
      {"legacy dropped when list set",
       [](Settings& s) {
         s.myLang = "pt";
         s.targetLang = "de";
         s.otherLang = "es";
         s.otherLangs = {"de"};
       },
       [](const Settings& s) { EXPECT_EQ(s.otherLangs, (Strings{"de"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = settings_defaults();
    c.set(s);
    c.check(settings_normalize(env, std::move(s)));
  }
}

TEST_F(Normalize, IsStableOnItsOwnOutput) {
  Settings s = settings_defaults();
  s.myLang = "de";
  s.otherLangs = {"FR", "zz", "fr", "en", "it", "es"};
  s.barOpacity = 3;
  auto once = settings_normalize(env, s);
  EXPECT_EQ(settings_normalize(env, once), once);
  EXPECT_EQ(once.otherLangs, (Strings{"en", "fr", "it"}));
}

TEST_F(Normalize, EnvironmentOverrides) {
  struct Case {
    const char* stored_url;
    const char* env_url;  // nullptr: unset
    const char* force;    // nullptr: unset
    const char* expected;
  } cases[] = {
      {"", " wss://x ", nullptr, "wss://x"},
      {"  ", " wss://x ", nullptr, "wss://x"},
      {"wss://<pod>-8010.h", "wss://x", nullptr, "wss://x"},
      {"wss://y", "wss://x", nullptr, "wss://y"},
      {"wss://y", "wss://x", "", "wss://x"},
      {"wss://y", "wss://x", "0", "wss://x"},
      {"", "   ", "1", ""},
      {"wss://y", nullptr, "1", "wss://y"},
  };
  for (const auto& c : cases) {
    set("VQ_SERVER_URL", c.env_url);
    set("VQ_FORCE_ENV", c.force);
    Settings s = settings_defaults();
    s.serverUrl = c.stored_url;
    EXPECT_EQ(settings_normalize(env, s).serverUrl, c.expected)
        << c.stored_url << " / " << (c.env_url ? c.env_url : "-");
  }
  env.unset("VQ_FORCE_ENV");
  env.set("VQ_SERVER_URL", "wss://\xC3(");  // not valid UTF-8: unset
  EXPECT_EQ(settings_normalize(env, settings_defaults()).serverUrl, kServerUrlTemplate);
  env.unset("VQ_SERVER_URL");

  env.set("VQ_TOKEN", " env-token ");
  env.set("VQ_VOICE_ID", " env-voice ");
  Settings blank = settings_defaults();
  blank.token = "  ";
  auto filled = settings_normalize(env, blank);
  EXPECT_EQ(filled.token, "env-token");
  EXPECT_EQ(filled.voiceId, "env-voice");
  Settings stored = settings_defaults();
  stored.token = " mine ";
  stored.voiceId = "v";
  auto kept = settings_normalize(env, stored);
  EXPECT_EQ(kept.token, "mine");
  EXPECT_EQ(kept.voiceId, "v");
  env.set("VQ_VOICE_ID", "  ");
  EXPECT_EQ(settings_normalize(env, settings_defaults()).voiceId, "");
}

TEST_F(Normalize, ReadsItsOwnEnvironmentOnly) {
  platform::fake::FakeEnvironment other;
  other.set("VQ_SERVER_URL", "wss://other");
  other.set("VQ_TOKEN", "other-token");
  other.set_ui_language("fr-FR");
  Settings s = settings_defaults();
  s.myLang = "";
  EXPECT_EQ(settings_normalize(other, s).serverUrl, "wss://other");
  EXPECT_EQ(settings_normalize(other, s).token, "other-token");
  EXPECT_EQ(settings_normalize(other, s).otherLangs, (Strings{"en"}));  // my language is fr
  auto mine = settings_normalize(env, s);
  EXPECT_EQ(mine.serverUrl, kServerUrlTemplate);
  EXPECT_EQ(mine.token, "");
  EXPECT_EQ(mine.otherLangs, (Strings{"en"}));
  s.targetLang = "fr";
  EXPECT_EQ(settings_normalize(other, s).otherLangs, (Strings{"en"}));
  EXPECT_EQ(settings_normalize(env, s).otherLangs, (Strings{"fr"}));
}

TEST(NotificationsNormalize, FiltersDeduplicatesSortsAndCuts) {
  std::vector<AppNotification> list;
  for (int i = 0; i < 60; ++i) list.push_back({fmt::format("n{}", i), "update", i, false, {}});
  auto top = notifications_normalize(list);
  ASSERT_EQ(top.size(), 50u);
  EXPECT_EQ(top.front().at, 59);
  EXPECT_EQ(top.back().at, 10);

  std::map<std::string, std::string> nine;
  for (int i = 0; i < 9; ++i) nine[std::to_string(i)] = "v";
  auto kept = notifications_normalize({
      {std::string(201, 'a'), "k", 1, false, {}},
      {std::string(200, 'b'), "k", 1, false, {}},
      {"p", "k", 1, false, nine},
      {" ", "k", 1, false, {}},
      {"blank-kind", " ", 1, false, {}},
      {"dup", "first", 1, false, {}},
      {"dup", "later-but-newer", 99, false, {}},
      {"same-at", "k", 1, false, {}},
  });
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].id, std::string(200, 'b'));  // equal "at" keeps list order
  EXPECT_EQ(kept[1].kind, "first");
  EXPECT_EQ(kept[2].id, "same-at");
}

// The system's tags as the Linux environment gives them (platform_base_test reads them from
// the locale variables) and a few other spellings.
TEST(OsLangCode, KeepsOnlyPortugalAsARegion) {
  struct Case {
    const char* tag;
    const char* code;
  } cases[] = {
      {"pt-PT", "pt-PT"},   {"pt-BR", "pt"},   {"fr-FR", "fr"},      {"zh-CN", "zh"},
      {"en-US", "en"},      {"ca-ES", "ca"},   {"PT-pt", "pt-PT"},   {"pt_PT", "pt-PT"},
      {" pt-pt ", "pt-PT"}, {"zh-Hans", "zh"}, {"pt-PT-x", "pt-PT"}, {"de", "de"},
  };
  platform::fake::FakeEnvironment env;
  for (const auto& c : cases) {
    env.set_ui_language(c.tag);
    EXPECT_EQ(os_lang_code(env), c.code) << c.tag;
  }
}

using Languages = SettingsEnvTest;

TEST_F(Languages, Helpers) {
  EXPECT_EQ(lang_canonical(" Pt-pt "), "pt-PT");
  EXPECT_EQ(lang_canonical("EN"), "en");
  EXPECT_EQ(lang_canonical("Zh"), "zh");
  EXPECT_EQ(lang_canonical(" Klingon\u00A0"), "klingon");
  EXPECT_EQ(lang_canonical("ÉS"), "és");

  EXPECT_EQ(lang_or_os_default(env, "xx"), "xx");
  EXPECT_EQ(lang_or_os_default(env, ""), "pt");
  env.set_ui_language("ca-ES");
  EXPECT_EQ(lang_or_os_default(env, ""), "pt");
  env.set_ui_language("fr-FR");
  EXPECT_EQ(lang_or_os_default(env, ""), "fr");
  env.set_ui_language("pt-BR");

  auto other = [this](const char* my, const char* target) {
    Settings s = settings_defaults();
    s.myLang = my;
    s.targetLang = target;
    return default_other_lang(env, s);
  };
  EXPECT_EQ(other("en", "en"), "pt");
  EXPECT_EQ(other("de", ""), "en");
  EXPECT_EQ(other("pt", " ES "), "es");

  EXPECT_EQ(other_langs_clean({"ES", "es", "pt", "de", "fr", "it"}, "pt"),
            (Strings{"es", "de", "fr"}));
  EXPECT_EQ(other_langs_clean({}, "pt"), Strings{});
  Settings s = settings_defaults();
  s.myLang = "";
  s.otherLangs = {"pt", "en"};
  EXPECT_EQ(other_langs_filtered(env, s), (Strings{"en"}));
  EXPECT_EQ(json_string_array({"a", "b"}).dump(), R"(["a","b"])");
}

using Hello = SettingsEnvTest;

Settings hello_settings(const char* my, const char* target, Strings others) {
  Settings s = settings_defaults();
  s.myLang = my;
  s.targetLang = target;
  s.otherLangs = std::move(others);
  return s;
}

TEST_F(Hello, OutDirection) {
  auto s = hello_settings("pt", "en", {});
  s.voiceId = "   ";
  s.roomVisibility = "private";
  EXPECT_EQ(build_server_hello(env, s, "out").dump(),
            R"({"dst":"en","echo_guard":true,"mode":"out","room_visibility":"private",)"
            R"("session":"desktop","src":"pt","type":"hello"})");

  s.voiceId = " v1 ";
  s.token = "t";
  s.otherLangs = {"en", "es"};
  auto hello = build_server_hello(env, s, "out");
  EXPECT_EQ(hello["voice"], "v1");
  EXPECT_EQ(hello["token"], "t");
  EXPECT_FALSE(hello.contains("src_langs"));
  EXPECT_FALSE(hello.contains("passthrough"));

  EXPECT_EQ(build_server_hello(env, hello_settings("en", "en", {}), "out")["dst"], "pt");
  EXPECT_EQ(build_server_hello(env, hello_settings("de", "de", {}), "out")["dst"], "en");
}

TEST_F(Hello, InDirection) {
  auto two = build_server_hello(env, hello_settings("pt", "en", {"en", "es"}), "in");
  EXPECT_EQ(two.dump(),
            R"({"dst":"pt","echo_guard":true,"mode":"in","passthrough":true,"session":"desktop",)"
            R"("src":"en","src_langs":["en","es"],"type":"hello"})");
  auto one = build_server_hello(env, hello_settings("pt", "en", {"en"}), "in");
  EXPECT_EQ(one["src"], "en");
  EXPECT_FALSE(one.contains("src_langs"));
  EXPECT_FALSE(one.contains("voice"));
  EXPECT_FALSE(one.contains("room_visibility"));

  // My language comes from the system ("pt") and is the only other language.
  auto none = build_server_hello(env, hello_settings("", "pt", {"pt"}), "in");
  EXPECT_EQ(none["src"], "auto");
  EXPECT_EQ(none["dst"], "pt");
  EXPECT_FALSE(none.contains("src_langs"));
}

}  // namespace
}  // namespace tolvera
