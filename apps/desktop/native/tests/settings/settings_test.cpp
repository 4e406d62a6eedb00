// The Settings record: defaults, both written forms, and the strict reader of stored values
// and command arguments.
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tolvera {
namespace {

using nlohmann::json;

json parse(std::string_view text) {
  return json::parse(text);
}

bool has_white_space_outside_strings(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return true;
    }
  }
  return false;
}

// Compares records with f32 fields bit for bit (so NaN and -0.0 count).
void expect_same(const Settings& a, const Settings& b) {
  auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  EXPECT_EQ(bits(a.monitor.volume), bits(b.monitor.volume));
  EXPECT_EQ(bits(a.barScale), bits(b.barScale));
  EXPECT_EQ(bits(a.originalBedLevel), bits(b.originalBedLevel));
  EXPECT_EQ(bits(a.captionLevel), bits(b.captionLevel));
  Settings x = a, y = b;
  x.monitor.volume = y.monitor.volume = 0;
  x.barScale = y.barScale = x.originalBedLevel = y.originalBedLevel = 0;
  x.captionLevel = y.captionLevel = 0;
  EXPECT_EQ(x, y);
}

// Every keyed field away from its default ("otherLang" stays empty: it is never written).
Settings everything_changed() {
  Settings s;
  s.serverUrl = "wss://pod-1.example.net";
  s.token = "tok \"en\"\n";
  s.sessionId = "s-42";
  s.myLang = "pt-PT";
  s.translateOut = false;
  s.translateIn = false;
  s.voiceId = "v1";
  s.voices = {{"a", "Ana", "clone"}, {"b", "Bê ✓", "generic"}};
  s.micDevice = "Mic (USB)";
  s.cableDevice = "Tolvera Phone";
  s.phonesDevice = "Fones";
  s.callCapture = "loopback:Speakers";
  s.micAgc = s.noiseSuppression = s.echoCancel = false;
  s.micRaw = s.micGate = true;
  s.callGate = false;
  s.gateMs = 4294967295u;
  s.monitor = {true, 0.1f, "left"};
  s.startMinimized = true;
  s.activation = "ptt";
  s.pttKeys = {"Shift", "", "F9"};
  s.pttMode = "toggle";
  s.pttReleaseMs = 0;
  s.barPosition = ScreenPoint{-2147483647 - 1, 2147483647};
  s.barPoint = ScreenPoint{-10, 20};
  s.barExpanded = s.autostart = true;
  s.barOpacity = 255;
  s.barAutoCollapseS = 15;
  s.meetingReminderMin = 10;
  s.barScale = 1.3f;
  s.barAnchor = "free";
  s.barCompact = "buttons";
  s.barAccent = "pink";
  s.aiBadge = false;
  s.voiceMode = "original";
  s.captionMode = "free";
  s.captionFree = ScreenRect{5, -3, 456, 4294967295u};
  s.cameraDelay = {false, false, 99999};
  s.account = {"Zé", "z@e.com", "pro", 1, 2, 3};
  s.onboardingDone = s.onboardingSkipped = true;
  s.tourState = "done";
  s.targetLang = "de";
  s.roomVisibility = "public";
  s.uiLocale = "zh-Hans";
  s.notifications = {{"n1", "update", -5, true, {{"z", "1"}, {"", "e"}}},
                     {"n2", "server", 9007199254740993, false, {}}};
  s.hearOriginal = s.originalBed = true;
  s.originalBedLevel = 0.13f;
  s.captionLevel = 1e-40f;  // subnormal
  s.otherLangs = {"fr", "es"};
  return s;
}

TEST(SettingsRecord, CompactTextOfTheDefaults) {
  auto text = settings_to_json_text(settings_defaults());
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed.size(), 54u);
  EXPECT_FALSE(parsed.contains("otherLang"));
  EXPECT_FALSE(has_white_space_outside_strings(text));
  for (
      const char* part : {
          R"({"serverUrl":"wss://<pod>-8010.)",
          R"(","token":"","sessionId":"desktop","myLang":"","translateOut":true,"translateIn":true,"voiceId":"","voices":[],)",
          R"("monitor":{"enabled":false,"volume":0.6,"ear":"both"})",
          R"("pttKeys":["Ctrl","Alt"])",
          R"("barPosition":null,"barPoint":null,)",
          R"("barOpacity":85,)",
          R"("barScale":1.0,)",
          R"("captionFree":null,"cameraDelay":{"enabled":true,"auto":true,"manualMs":1500},)",
          R"("account":{"name":"","email":"","plan":"starter","usedMinutes":0,"quotaMinutes":600,"renewsInDays":30})",
          R"("notifications":[],)",
          R"("originalBedLevel":0.25,"captionLevel":1.0,"otherLangs":[]})",
      })
    EXPECT_NE(text.find(part), std::string::npos) << part;
  EXPECT_TRUE(text.ends_with(R"("otherLangs":[]})"));

  // Members come in field order: the parse keeps key order, so walk the raw text.
  std::size_t last = 0;
  for (const char* key : {"serverUrl", "token", "voices", "monitor", "barScale", "account",
                          "notifications", "captionLevel", "otherLangs"}) {
    auto at = text.find(std::string("\"") + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

TEST(SettingsRecord, ValueFormKeysSortedAndF32AsExactDouble) {
  auto v = settings_to_value(settings_defaults());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 54u);
  EXPECT_EQ(v->begin().key(), "account");
  std::string previous;
  for (auto it = v->begin(); it != v->end(); ++it) {
    EXPECT_LT(previous, it.key());
    previous = it.key();
  }
  EXPECT_EQ(previous, "voices");
  EXPECT_EQ((*v)["monitor"].dump(),
            R"({"ear":"both","enabled":false,"volume":0.6000000238418579})");
  auto pretty = v->dump(2);
  EXPECT_NE(pretty.find("\n  \"monitor\": {\n    \"ear\": \"both\",\n    \"enabled\": false,\n"
                        "    \"volume\": 0.6000000238418579\n  },"),
            std::string::npos);
  EXPECT_NE(pretty.find("\"barScale\": 1.0,"), std::string::npos);

  Settings nan = settings_defaults();
  nan.barScale = std::numeric_limits<float>::quiet_NaN();
  nan.monitor.volume = -std::numeric_limits<float>::infinity();
  EXPECT_NE(settings_to_json_text(nan).find(R"("barScale":null)"), std::string::npos);
  EXPECT_NE(settings_to_json_text(nan).find(R"("volume":null)"), std::string::npos);
  EXPECT_TRUE((*settings_to_value(nan))["barScale"].is_null());
  EXPECT_TRUE((*settings_to_value(nan))["monitor"]["volume"].is_null());
}

// A full record written before the field lists drove the writers, byte for byte: what the
// pages receive and what the store file holds must not change with the machinery.
TEST(SettingsRecord, WrittenFormsAreUnchanged) {
  const Settings s = everything_changed();
  EXPECT_EQ(
      settings_to_json_text(s),
      R"j({"serverUrl":"wss://pod-1.example.net","token":"tok \"en\"\n","sessionId":"s-42",)j"
      R"j("myLang":"pt-PT","translateOut":false,"translateIn":false,"voiceId":"v1",)j"
      R"j("voices":[{"id":"a","name":"Ana","kind":"clone"},{"id":"b","name":"Bê ✓",)j"
      R"j("kind":"generic"}],"micDevice":"Mic (USB)","cableDevice":"Tolvera Phone",)j"
      R"j("phonesDevice":"Fones","callCapture":"loopback:Speakers","micAgc":false,)j"
      R"j("noiseSuppression":false,"echoCancel":false,"micRaw":true,"micGate":true,)j"
      R"j("callGate":false,"gateMs":4294967295,"monitor":{"enabled":true,"volume":0.1,)j"
      R"j("ear":"left"},"startMinimized":true,"activation":"ptt","pttKeys":["Shift","","F9"],)j"
      R"j("pttMode":"toggle","pttReleaseMs":0,"barPosition":[-2147483648,2147483647],)j"
      R"j("barPoint":[-10,20],"barExpanded":true,"autostart":true,"barOpacity":255,)j"
      R"j("barAutoCollapseS":15,"meetingReminderMin":10,"barScale":1.3,"barAnchor":"free",)j"
      R"j("barCompact":"buttons","barAccent":"pink","aiBadge":false,"voiceMode":"original",)j"
      R"j("captionMode":"free","captionFree":[5,-3,456,4294967295],)j"
      R"j("cameraDelay":{"enabled":false,"auto":false,"manualMs":99999},"account":{"name":"Zé",)j"
      R"j("email":"z@e.com","plan":"pro","usedMinutes":1,"quotaMinutes":2,"renewsInDays":3},)j"
      R"j("onboardingDone":true,"onboardingSkipped":true,"tourState":"done","targetLang":"de",)j"
      R"j("roomVisibility":"public","uiLocale":"zh-Hans","notifications":[{"id":"n1",)j"
      R"j("kind":"update","at":-5,"read":true,"params":{"":"e","z":"1"}},{"id":"n2",)j"
      R"j("kind":"server","at":9007199254740993,"read":false,"params":{}}],"hearOriginal":true,)j"
      R"j("originalBed":true,"originalBedLevel":0.13,"captionLevel":1e-40,"otherLangs":["fr",)j"
      R"j("es"]})j");
  EXPECT_EQ(
      settings_to_value(s)->dump(),
      R"j({"account":{"email":"z@e.com","name":"Zé","plan":"pro","quotaMinutes":2,)j"
      R"j("renewsInDays":3,"usedMinutes":1},"activation":"ptt","aiBadge":false,)j"
      R"j("autostart":true,"barAccent":"pink","barAnchor":"free","barAutoCollapseS":15,)j"
      R"j("barCompact":"buttons","barExpanded":true,"barOpacity":255,"barPoint":[-10,20],)j"
      R"j("barPosition":[-2147483648,2147483647],"barScale":1.2999999523162842,)j"
      R"j("cableDevice":"Tolvera Phone","callCapture":"loopback:Speakers","callGate":false,)j"
      R"j("cameraDelay":{"auto":false,"enabled":false,"manualMs":99999},"captionFree":[5,-3,)j"
      R"j(456,4294967295],"captionLevel":9.99994610111476e-41,"captionMode":"free",)j"
      R"j("echoCancel":false,"gateMs":4294967295,"hearOriginal":true,"meetingReminderMin":10,)j"
      R"j("micAgc":false,"micDevice":"Mic (USB)","micGate":true,"micRaw":true,)j"
      R"j("monitor":{"ear":"left","enabled":true,"volume":0.10000000149011612},)j"
      R"j("myLang":"pt-PT","noiseSuppression":false,"notifications":[{"at":-5,"id":"n1",)j"
      R"j("kind":"update","params":{"":"e","z":"1"},"read":true},{"at":9007199254740993,)j"
      R"j("id":"n2","kind":"server","params":{},"read":false}],"onboardingDone":true,)j"
      R"j("onboardingSkipped":true,"originalBed":true,"originalBedLevel":0.12999999523162842,)j"
      R"j("otherLangs":["fr","es"],"phonesDevice":"Fones","pttKeys":["Shift","","F9"],)j"
      R"j("pttMode":"toggle","pttReleaseMs":0,"roomVisibility":"public",)j"
      R"j("serverUrl":"wss://pod-1.example.net","sessionId":"s-42","startMinimized":true,)j"
      R"j("targetLang":"de","token":"tok \"en\"\n","tourState":"done","translateIn":false,)j"
      R"j("translateOut":false,"uiLocale":"zh-Hans","voiceId":"v1","voiceMode":"original",)j"
      R"j("voices":[{"id":"a","kind":"clone","name":"Ana"},{"id":"b","kind":"generic",)j"
      R"j("name":"Bê ✓"}]})j");
}

TEST(SettingsRecord, NeitherFormWritesOtherLangOrFirstTest) {
  Settings a = settings_defaults();
  Settings b = a;
  b.otherLang = "de";
  b.firstTest = true;
  EXPECT_EQ(settings_to_json_text(a), settings_to_json_text(b));
  EXPECT_EQ(*settings_to_value(a), *settings_to_value(b));
}

TEST(SettingsRecord, FieldIndexIsExact) {
  EXPECT_EQ(settings_field_index("serverUrl"), 0u);
  EXPECT_EQ(settings_field_index("targetLang"), 45u);
  EXPECT_EQ(settings_field_index("bridgeLang"), 45u);
  EXPECT_EQ(settings_field_index("otherLang"), 53u);
  EXPECT_EQ(settings_field_index("otherLangs"), 54u);
  for (const char* key : {"TargetLang", "SERVERURL", " token", "token ", "", "firstTest"})
    EXPECT_EQ(settings_field_index(key), std::nullopt) << key;
  // The positional form follows the same numbering: element i lands in field i.
  auto text = settings_to_value(settings_defaults());
  json seq = json::array();
  for (std::size_t i = 0; i < kSettingsKeyedFields; ++i) seq.push_back(nullptr);
  for (auto it = text->begin(); it != text->end(); ++it)
    seq[*settings_field_index(it.key())] = it.value();
  seq[53] = "";
  auto back = settings_from_value(seq);
  ASSERT_TRUE(back) << back.error();
  expect_same(*back, settings_defaults());
}

TEST(SettingsRecord, WriteThenReadGivesTheSameRecord) {
  for (const Settings& s : {settings_defaults(), everything_changed()}) {
    auto from_text = settings_from_value(parse(settings_to_json_text(s)));
    ASSERT_TRUE(from_text) << from_text.error();
    expect_same(*from_text, s);
    auto value = settings_to_value(s);
    ASSERT_TRUE(value);
    auto from_value = settings_from_value(parse(value->dump(2)));
    ASSERT_TRUE(from_value) << from_value.error();
    expect_same(*from_value, s);
  }
}

TEST(SettingsRead, Cases) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"{}", nullptr},
      {"[]", nullptr},
      {R"({"TargetLang":{"x":[1,2]},"SERVERURL":5,"unknown":null})", nullptr},
      {R"({"targetLang":"en","bridgeLang":"es"})", "duplicate field `targetLang`"},
      {R"({"targetLang":"es","bridgeLang":"en"})", "duplicate field `targetLang`"},
      {R"({"micAgc":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"micAgc":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"token":null})", "invalid type: null, expected a string"},
      {R"({"gateMs":300.0})", "invalid type: floating point `300.0`, expected u32"},
      {R"({"gateMs":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"gateMs":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"barOpacity":256})", "invalid value: integer `256`, expected u8"},
      {R"({"barOpacity":5.5})", "invalid type: floating point `5.5`, expected u8"},
      {R"({"barScale":"1"})", "invalid type: string \"1\", expected f32"},
      {R"({"barScale":null})", "invalid type: null, expected f32"},
      {R"({"barPosition":[10]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"barPosition":[]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"barPosition":[1,2,3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"barPosition":[1.5,2]})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"barPoint":[1,2147483648]})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"barPoint":{"x":1}})", "invalid type: map, expected a tuple of size 2"},
      {R"({"captionFree":[0,0,-5,10]})", "invalid value: integer `-5`, expected u32"},
      {R"({"captionFree":[0,0,5]})", "invalid length 3, expected a tuple of size 4"},
      {R"({"captionFree":[0,0,5,5,5]})", "invalid length 5, expected fewer elements in array"},
      {R"({"pttKeys":["Ctrl",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"pttKeys":"Ctrl"})", "invalid type: string \"Ctrl\", expected a sequence"},
      {R"({"voices":[{}]})", "missing field `id`"},
      {R"({"voices":[{"id":"a"}]})", "missing field `name`"},
      {R"({"voices":[["a","b"],{"id":"c"}]})", "missing field `name`"},
      {R"({"voices":[["a"]]})", "invalid length 1, expected struct VoiceEntry with 3 elements"},
      {R"({"voices":{}})", "invalid type: map, expected a sequence"},
      {R"({"voices":null})", "invalid type: null, expected a sequence"},
      {R"({"monitor":null})", "invalid type: null, expected struct MonitorSettings"},
      {R"({"monitor":{"volume":"x"}})", "invalid type: string \"x\", expected f32"},
      {R"({"cameraDelay":5})", "invalid type: integer `5`, expected struct CameraDelay"},
      {R"({"account":{"usedMinutes":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"account":{"quotaMinutes":600.0}})",
       "invalid type: floating point `600.0`, expected u32"},
      {R"({"notifications":[{"params":null}]})", "invalid type: null, expected a map"},
      {R"({"notifications":[{"params":{"a":1}}]})", "invalid type: integer `1`, expected a string"},
      {R"({"notifications":[{"at":1.0}]})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"notifications":[{"read":null}]})", "invalid type: null, expected a boolean"},
      {R"({"notifications":[[1,2,3,4,5,6]]})", "invalid type: integer `1`, expected a string"},
      {R"({"notifications":[["a","k",1,false,{},6]]})",
       "invalid length 6, expected fewer elements in array"},
      // The first bad value in key order wins.
      {R"({"token":1,"autostart":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"\"x\"", "invalid type: string \"x\", expected struct Settings"},
      {"5", "invalid type: integer `5`, expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
      {"true", "invalid type: boolean `true`, expected struct Settings"},
      {R"(["u",null])", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = settings_from_value(parse(c.input));
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.input << " -> " << r.error();
      expect_same(*r, settings_defaults());
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
  }
}

TEST(SettingsRead, ValuesThatNormalisationRepairsStillRead) {
  auto r = settings_from_value(parse(
      R"({"bridgeLang":"es","barOpacity":5,"barAnchor":"middle","targetLang_":1,
          "barScale":1,"otherLang":"de","barPosition":null,"barPoint":[10,-20],
          "monitor":{"volume":1e39},"cameraDelay":[false],"voices":[["a","b"]],
          "notifications":[{"id":"x","params":{"b":"2","a":"1"}}],"sessionId":"  "})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->targetLang, "es");
  EXPECT_EQ(r->barOpacity, 5);
  EXPECT_EQ(r->barAnchor, "middle");
  EXPECT_EQ(r->barScale, 1.0f);
  EXPECT_EQ(r->otherLang, "de");
  EXPECT_TRUE(r->otherLangs.empty());
  EXPECT_FALSE(r->barPosition);
  EXPECT_EQ(r->barPoint, (ScreenPoint{10, -20}));
  EXPECT_EQ(r->monitor.volume, std::numeric_limits<float>::infinity());
  EXPECT_EQ(r->cameraDelay, (CameraDelay{false, true, 1500}));
  EXPECT_EQ(r->voices, (std::vector<VoiceEntry>{{"a", "b", "generic"}}));
  EXPECT_EQ(r->notifications[0].params.begin()->first, "a");
  EXPECT_EQ(r->sessionId, "  ");
}

TEST(SettingsRead, PositionalForm) {
  auto r = settings_from_value(parse(R"(["wss://x","t","s"])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->serverUrl, "wss://x");
  EXPECT_EQ(r->token, "t");
  EXPECT_EQ(r->sessionId, "s");
  EXPECT_EQ(r->myLang, "");

  // 56 valid elements: the defaults in field order, then one more.
  json too_long = json::array();
  while (too_long.size() < 56) too_long.push_back(nullptr);
  auto defaults = *settings_to_value(settings_defaults());
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    too_long[*settings_field_index(it.key())] = it.value();
  too_long[53] = "";
  too_long[55] = 1;
  auto r2 = settings_from_value(too_long);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "invalid length 56, expected fewer elements in array");
}

TEST(SettingsRead, NestedRecordForms) {
  auto n = app_notification_read(parse(R"(["i","k",-5,true,{"b":"2","a":"1"}])"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (AppNotification{"i", "k", -5, true, {{"a", "1"}, {"b", "2"}}}));
  std::string text;
  app_notifications_to_json(text, {*n});
  EXPECT_EQ(text, R"([{"id":"i","kind":"k","at":-5,"read":true,"params":{"a":"1","b":"2"}}])");
  EXPECT_EQ(app_notification_read(parse(R"({"id":"x"})")).value(),
            (AppNotification{"x", "", 0, false, {}}));
  EXPECT_EQ(app_notification_read(parse("[]")).value(), AppNotification{});
  EXPECT_EQ(app_notification_read(parse("\"x\"")).error(),
            "invalid type: string \"x\", expected struct AppNotification");
  EXPECT_EQ(account_from_value(parse("{}")).value(), account_default());
  EXPECT_EQ(monitor_settings_from_value(parse(R"({"Volume":"loud"})")).value(),
            monitor_settings_default());
  EXPECT_EQ(voice_entries_from_value(parse(R"([{"id":"a","name":"b","kind":"c","x":1}])")).value(),
            (std::vector<VoiceEntry>{{"a", "b", "c"}}));
}

TEST(SettingsRead, CommandArgument) {
  EXPECT_EQ(
      settings_from_invoke_arg("save_settings", "settings", parse(R"({"settings":5})")).error(),
      "invalid args `settings` for command `save_settings`: invalid type: integer `5`, "
      "expected struct Settings");
  EXPECT_EQ(
      settings_from_invoke_arg("save_settings", "settings", parse(R"({"settings":null})")).error(),
      "invalid args `settings` for command `save_settings`: invalid type: null, expected "
      "struct Settings");
  EXPECT_EQ(settings_from_invoke_arg("check_devices", "settings", parse("{}")).error(),
            "invalid args `settings` for command `check_devices`: command check_devices missing "
            "required key settings");
  auto ok = settings_from_invoke_arg("save_settings", "settings",
                                     parse(R"({"settings":{"barOpacity":5}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->barOpacity, 5);  // as read, not normalised
}

}  // namespace
}  // namespace tolvera
