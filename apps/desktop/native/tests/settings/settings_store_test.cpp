// The store file "settings.json" on real files in a temporary configuration folder: loading
// with its fallbacks, saving with the token protected, publication, window rectangles and
// concurrent writers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/kv_store.hpp"
#include "platform_fake/fake_services.hpp"
#include "platform_fake/recording_app.hpp"
#include "settings/settings.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class SettingsStore : public ::testing::Test {
 protected:
  // What a new process would see: the store reads the file again.
  void restart() { fake_.restart_store(); }
  json file_json() { return json::parse(test::read_text(file_)); }
  platform::StoreFolder& folder() { return fake_.services().store(); }

  // A known system language; the fake environment starts without overrides.
  SettingsStore() { fake_.env().set_ui_language("pt-BR"); }
  const platform::Environment& env() { return fake_.services().env(); }

  test::TempDir tmp_;
  platform::fake::FakeServices fake_{tmp_.path()};
  fs::path dir_ = tmp_.path() / "config";
  fs::path file_ = dir_ / "settings.json";
  platform::fake::RecordingApp app_{fake_.shared()};
};

// A normalised record with every field away from its default.
Settings changed_record() {
  Settings s = settings_defaults();
  s.serverUrl = "wss://pod-1.example.net";
  s.token = "secret-token-123";
  s.sessionId = "s-42";
  s.myLang = "de";
  s.translateIn = false;
  s.voiceId = "v1";
  s.voices = {{"a", "Ana", "clone"}};
  s.cableDevice = "Tolvera Phone";
  s.callCapture = "loopback:Speakers";
  s.micAgc = s.noiseSuppression = s.echoCancel = false;
  s.micRaw = s.micGate = true;
  s.monitor = {true, 0.1f, "left"};
  s.startMinimized = true;
  s.activation = "ptt";
  s.pttKeys = {"Shift", "F9"};
  s.pttMode = "toggle";
  s.pttReleaseMs = 1234;
  s.barPosition = ScreenPoint{-10, 20};
  s.barPoint = ScreenPoint{300, -4};
  s.barExpanded = s.autostart = true;
  s.barOpacity = 77;
  s.barAutoCollapseS = 15;
  s.meetingReminderMin = 10;
  s.barScale = 1.3f;
  s.barAnchor = "free";
  s.barCompact = "buttons";
  s.barAccent = "pink";
  s.aiBadge = false;
  s.voiceMode = "original";
  s.captionMode = "free";
  s.captionFree = ScreenRect{5, -3, 456, 166};
  s.cameraDelay = {false, false, 2000};
  s.account = {"Zé", "z@e.com", "pro", 1, 2, 3};
  s.onboardingDone = s.onboardingSkipped = true;
  s.tourState = "done";
  s.targetLang = "fr";
  s.roomVisibility = "public";
  s.uiLocale = "zh-Hans";
  s.notifications = {{"n2", "server", 9, false, {}}, {"n1", "update", -5, true, {{"v", "1"}}}};
  s.hearOriginal = s.originalBed = true;
  s.originalBedLevel = 0.13f;
  s.captionLevel = 0.5f;
  s.otherLangs = {"fr", "es"};
  return s;
}

TEST_F(SettingsStore, NoFileGivesNormalisedDefaultsAndWritesNothing) {
  fake_.env().set("VQ_SERVER_URL", " wss://env ");
  fake_.env().set("VQ_TOKEN", "env-token");
  auto s = settings_load(app_);
  EXPECT_EQ(s.serverUrl, "wss://env");
  EXPECT_EQ(s.token, "env-token");
  EXPECT_EQ(s.otherLangs, std::vector<std::string>{"en"});
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SettingsStore, UnavailableStoreGivesPlainDefaults) {
  platform::ServiceParts parts = fake_.parts();
  parts.store = platform::file_store_folder(std::nullopt);  // no folder could be determined
  platform::fake::RecordingApp app(std::make_shared<platform::Services>(parts));
  fake_.env().set("VQ_TOKEN", "env-token");
  test::LogCapture log;
  EXPECT_EQ(settings_load(app), settings_defaults());
  EXPECT_TRUE(log.contains("store unavailable, using defaults: "));
  EXPECT_FALSE(settings_save(app, settings_defaults()));
}

TEST_F(SettingsStore, SaveThenLoadRoundTripsWithTheTokenProtected) {
  auto record = changed_record();
  ASSERT_EQ(settings_normalize(env(), record), record) << "fixture must already be normalised";
  ASSERT_TRUE(settings_save(app_, record));
  ASSERT_TRUE(emit_settings(app_, record));
  restart();
  EXPECT_EQ(settings_load(app_), record);

  auto text = test::read_text(file_);
  EXPECT_EQ(text.find("secret-token-123"), std::string::npos);
  auto stored = file_json()["settings"];
  ASSERT_EQ(stored.size(), 54u);
  EXPECT_FALSE(stored.contains("otherLang"));
  EXPECT_FALSE(stored["token"].is_string());
  EXPECT_NE(text.find("\"volume\": 0.10000000149011612"), std::string::npos);
  EXPECT_NE(text.find("  \"settings\": {\n    \"account\": {\n      \"email\": \"z@e.com\","),
            std::string::npos);

  auto events = app_.events_named("vq://settings");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].label);
  EXPECT_EQ(events[0].payload_json, settings_to_json_text(record));
  EXPECT_NE(events[0].payload_json.find("\"token\":\"secret-token-123\""), std::string::npos);
}

TEST_F(SettingsStore, PlainTokenInTheFileLoadsAndIsProtectedAtTheNextSave) {
  test::write_text(file_, R"({"settings": {"token": " plain ", "barOpacity": 90}})");
  auto s = settings_load(app_);
  EXPECT_EQ(s.token, "plain");
  EXPECT_EQ(s.barOpacity, 90);
  ASSERT_TRUE(settings_save(app_, s));
  EXPECT_TRUE(file_json()["settings"]["token"].is_object());
  restart();
  EXPECT_EQ(settings_load(app_).token, "plain");
}

TEST_F(SettingsStore, TokenThatCannotBeUnprotectedLoadsEmptyAndKeepsTheRest) {
  auto record = changed_record();
  ASSERT_TRUE(settings_save(app_, record));
  fs::remove(dir_ / "protect.key");  // as on another machine
  restart();
  test::LogCapture log;
  auto s = settings_load(app_);
  EXPECT_EQ(s.token, "");
  s.token = record.token;
  EXPECT_EQ(s, record);
  EXPECT_TRUE(log.contains("token could not be unprotected"));
  for (const auto& r : log.records()) EXPECT_EQ(r.message.find(record.token), std::string::npos);
}

TEST_F(SettingsStore, TokenThatCannotBeProtectedIsNeverStoredInClear) {
  test::write_text(dir_ / "protect.key", "not a key");
  test::LogCapture log;
  auto record = changed_record();
  ASSERT_TRUE(settings_save(app_, record));
  EXPECT_EQ(test::read_text(file_).find(record.token), std::string::npos);
  EXPECT_EQ(file_json()["settings"]["token"], "");
  EXPECT_TRUE(log.contains("token could not be protected"));
}

TEST_F(SettingsStore, EveryUnreadableRecordIsKeptAsideOnceAndDefaultsLoad) {
  const std::string original =
      R"({"settings": {"gateMs": -1, "barOpacity": 90}, "duckRestore": [{"pid": 7}]})";
  test::write_text(file_, original);
  test::LogCapture log;
  EXPECT_EQ(settings_load(app_), settings_normalize(env(), settings_defaults()));
  EXPECT_TRUE(log.contains("settings.json.bad"));
  EXPECT_EQ(json::parse(test::read_text(dir_ / "settings.json.bad")), json::parse(original));

  // The same damage seen again is not copied again.
  (void)settings_load(app_);
  restart();
  (void)settings_load(app_);
  ASSERT_TRUE(settings_save(app_, settings_normalize(env(), settings_defaults())));
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.bad.1"));

  // Another damaged record is another incident: the newest copy comes first.
  const std::string second = R"({"settings": "something else"})";
  test::write_text(file_, second);
  restart();
  EXPECT_EQ(settings_load(app_), settings_normalize(env(), settings_defaults()));
  EXPECT_EQ(json::parse(test::read_text(dir_ / "settings.json.bad")), json::parse(second));
  EXPECT_EQ(json::parse(test::read_text(dir_ / "settings.json.bad.1")), json::parse(original));

  // A whole file that does not read is moved aside by the next save, behind the others.
  test::write_text(file_, "{\"settings\": ");
  restart();
  EXPECT_EQ(settings_load(app_), settings_normalize(env(), settings_defaults()));
  ASSERT_TRUE(settings_save(app_, settings_normalize(env(), settings_defaults())));
  EXPECT_EQ(test::read_text(dir_ / "settings.json.bad"), "{\"settings\": ");
  EXPECT_EQ(json::parse(test::read_text(dir_ / "settings.json.bad.2")), json::parse(original));
}

// Out of space (here: a file size limit) for the copy, the save that would replace the
// unreadable record fails instead, and the next one with space keeps the copy.
TEST_F(SettingsStore, AFailedCopyOfAnUnreadableRecordIsMadeBeforeItIsReplaced) {
  const std::string padding(6000, 'p');
  const json original = {{"settings", {{"myLang", 5}, {"sessionId", padding}}}};
  test::write_text(file_, original.dump());
  auto r = test::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{5000, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    test::LogCapture log;
    (void)settings_load(app_);
    if (!log.contains("could not be kept aside")) ::_exit(3);
    if (settings_save(app_, settings_normalize(env(), settings_defaults()))) ::_exit(4);
    if (json::parse(test::read_text(file_)) != original) ::_exit(5);
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (!settings_save(app_, settings_normalize(env(), settings_defaults()))) ::_exit(6);
  });
  ASSERT_TRUE(r.exited) << r.signal;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(json::parse(test::read_text(dir_ / "settings.json.bad")), original);
  EXPECT_EQ(file_json()["settings"]["myLang"],
            settings_normalize(env(), settings_defaults()).myLang);
}

// "-0" is a floating-point number from a page, so it is one from the store file too: a u32
// field holding it makes the member unreadable there as it would be in a save from a page.
TEST_F(SettingsStore, StoredNegativeZeroIsAFloatAsEverywhere) {
  const std::string original = R"({"settings": {"gateMs": -0, "barOpacity": 90}})";
  test::write_text(file_, original);
  test::LogCapture log;
  EXPECT_EQ(settings_load(app_), settings_normalize(env(), settings_defaults()));
  EXPECT_EQ(json::parse(test::read_text(dir_ / "settings.json.bad")), json::parse(original));
  EXPECT_EQ(
      settings_from_invoke_arg("save_settings", "settings", json{{"settings", {{"gateMs", -0.0}}}})
          .error(),
      "invalid args `settings` for command `save_settings`: invalid type: floating point "
      "`-0.0`, expected u32");
}

TEST_F(SettingsStore, OtherMembersSurviveEverySave) {
  test::write_text(file_, R"({"duckRestore": [{"pid": 7, "volume": 0.5}], "extra": {"k": true}})");
  auto before = file_json();
  auto s = settings_load(app_);
  for (int i = 0; i < 3; ++i) {
    s.barOpacity = static_cast<std::uint8_t>(50 + i);
    ASSERT_TRUE(settings_save(app_, s));
    save_window_bounds(folder(), {"agenda", ScreenPoint{i, i}, std::pair{800u, 600u}, false});
  }
  restart();
  auto after = file_json();
  EXPECT_EQ(after["duckRestore"], before["duckRestore"]);
  EXPECT_EQ(after["extra"], before["extra"]);
  EXPECT_EQ(settings_load(app_).barOpacity, 52);
}

TEST_F(SettingsStore, WindowBounds) {
  test::write_text(file_, R"({"windows": {"sala": [1, 2, 3, 4], "meeting": {"x": 0}}})");
  save_window_bounds(folder(),
                     {"agenda", ScreenPoint{-1200, 40}, std::pair{900u, 600u}, std::nullopt});
  auto windows = file_json()["windows"];
  EXPECT_EQ(windows["agenda"].dump(), R"({"h":600,"maximized":false,"w":900,"x":-1200,"y":40})");
  EXPECT_EQ(windows["sala"], json::parse("[1,2,3,4]"));
  EXPECT_EQ(windows["meeting"], json::parse(R"({"x":0})"));
  EXPECT_EQ(load_window_bounds(folder(), "agenda"), (Bounds{-1200, 40, 900, 600, false}));
  EXPECT_EQ(load_window_bounds(folder(), "sala"), (Bounds{1, 2, 3, 4, false}));
  EXPECT_EQ(load_window_bounds(folder(), "meeting"), std::nullopt);
  EXPECT_EQ(load_window_bounds(folder(), "nothing"), std::nullopt);

  // A member named twice rejects that entry alone; the last "windows" is the one read.
  test::write_text(file_, R"({"windows": {"sala": {"x": 1, "x": 2, "y": 0, "w": 3, "h": 4},
                                          "agenda": {"x": 1, "y": 0, "w": 3, "h": 4}},
                              "windows": {"agenda": {"x": 1, "y": 0, "w": 3, "h": 4, "y": 5},
                                          "sala": {"x": 1, "y": 0, "w": 3, "h": 4}}})");
  restart();
  EXPECT_EQ(load_window_bounds(folder(), "agenda"), std::nullopt);
  EXPECT_EQ(load_window_bounds(folder(), "sala"), (Bounds{1, 0, 3, 4, false}));

  // A failed query saves nothing; a failed maximized query counts as not maximized.
  auto text = test::read_text(file_);
  save_window_bounds(folder(), {"agenda", std::nullopt, std::pair{1u, 1u}, true});
  save_window_bounds(folder(), {"agenda", ScreenPoint{1, 1}, std::nullopt, true});
  EXPECT_EQ(test::read_text(file_), text);
}

TEST_F(SettingsStore, WindowsMemberOfAnotherKindIsReplaced) {
  test::write_text(file_, R"({"windows": [1, 2]})");
  save_window_bounds(folder(), {"sala", ScreenPoint{1, 2}, std::pair{3u, 4u}, true});
  EXPECT_EQ(file_json()["windows"].dump(),
            R"({"sala":{"h":4,"maximized":true,"w":3,"x":1,"y":2}})");
}

TEST(Bounds, AcceptedForms) {
  struct Case {
    const char* json;
    std::optional<Bounds> bounds;
  } cases[] = {
      {"[10,20,800,600]", Bounds{10, 20, 800, 600, false}},
      {"[10,20,800,600,true]", Bounds{10, 20, 800, 600, true}},
      {R"({"x":-5,"y":0,"w":1,"h":2,"other":null})", Bounds{-5, 0, 1, 2, false}},
      {R"({"x":-5,"y":0,"w":1,"h":2,"maximized":true})", Bounds{-5, 0, 1, 2, true}},
      {"[10,20,800]", std::nullopt},
      {"[10,20,800,600,false,1]", std::nullopt},
      {R"({"x":1,"y":2,"w":3})", std::nullopt},
      {R"({"x":1,"y":2,"w":-3,"h":4})", std::nullopt},
      {R"({"x":1,"y":2,"w":3,"h":4.0})", std::nullopt},
      {R"({"x":1,"y":2,"w":3,"h":4,"maximized":1})", std::nullopt},
      {"[2147483648,0,1,1]", std::nullopt},
      {"null", std::nullopt},
      {"\"x\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bounds_from_value(json::parse(c.json)), c.bounds) << c.json;
}

TEST_F(SettingsStore, ConcurrentWritersLoseNoUpdate) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  // Each thread owns one field and counts it up.
  auto bump = [](Settings& s, int which) {
    switch (which) {
      case 0:
        s.pttReleaseMs += 1;
        break;
      case 1:
        s.cameraDelay.manualMs += 1;
        break;
      case 2:
        s.account.usedMinutes += 1;
        break;
      case 3:
        s.account.quotaMinutes += 1;
        break;
      case 4:
        s.account.renewsInDays += 1;
        break;
      case 5:
        s.voices.push_back({"id", "v" + std::to_string(s.voices.size()), "generic"});
        break;
      case 6:
        s.pttKeys.push_back("K" + std::to_string(s.pttKeys.size()));
        break;
      default:
        s.barPoint = ScreenPoint{s.barPoint.value_or(ScreenPoint{}).x + 1, 0};
    }
  };
  Settings start = settings_normalize(env(), settings_defaults());
  start.pttReleaseMs = 0;
  start.cameraDelay.manualMs = 0;
  start.account = {"", "", "p", 0, 0, 0};
  start.pttKeys.clear();
  ASSERT_TRUE(settings_save(app_, start));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Settings s;
        {
          SettingsWriteLock lock(app_);
          s = settings_load(app_);
          bump(s, t);
          ASSERT_TRUE(settings_save(app_, s));
        }
        (void)emit_settings(app_, s);
      }
    });
  }
  for (auto& th : threads) th.join();

  restart();
  auto s = settings_load(app_);
  EXPECT_EQ(s.pttReleaseMs, 100u);
  EXPECT_EQ(s.cameraDelay.manualMs, 100u);
  EXPECT_EQ(s.account.usedMinutes, 100u);
  EXPECT_EQ(s.account.quotaMinutes, 100u);
  EXPECT_EQ(s.account.renewsInDays, 100u);
  EXPECT_EQ(s.voices.size(), 100u);
  EXPECT_EQ(s.pttKeys.size(), 100u);
  EXPECT_EQ(s.barPoint, (ScreenPoint{100, 0}));
  EXPECT_EQ(app_.events_named("vq://settings").size(), 800u);
}

// The write lock belongs to the folder: while one folder's writer holds it, a writer in
// another folder loads and saves all the same.
TEST_F(SettingsStore, WritersOfAnotherFolderDoNotWait) {
  test::TempDir other_tmp;
  platform::fake::FakeServices other_fake{other_tmp.path()};
  platform::fake::RecordingApp other_app{other_fake.shared()};

  std::optional<SettingsWriteLock> held;
  held.emplace(app_);
  auto other_writer = std::async(std::launch::async, [&] {
    SettingsWriteLock lock(other_app);
    Settings s = settings_load(other_app);
    s.pttReleaseMs = 777;
    return settings_save(other_app, s).has_value();
  });
  // Generous for a loaded machine; with a lock shared across folders it never comes.
  const bool went_on = other_writer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held.reset();
  ASSERT_TRUE(went_on);
  EXPECT_TRUE(other_writer.get());
  EXPECT_EQ(settings_load(other_app).pttReleaseMs, 777u);
  EXPECT_FALSE(fs::exists(file_));  // nothing reached this folder
}

// A refused save (interrupted before the rename, or a full disk) leaves the file, what later
// loads see and what the next save of another member writes as they were: a refused change is
// never applied later by itself.
TEST_F(SettingsStore, ARefusedSaveChangesNothing) {
  struct Case {
    const char* name;
    bool had_record;
    std::function<void()> refuse;
  };
  std::optional<test::FileSizeLimit> full;
  const Case cases[] = {
      {"interrupted", true,
       [&] {
         fake_.set_save_fault([](const fs::path&) -> std::expected<void, std::string> {
           return std::unexpected(std::string("killed"));
         });
       }},
      {"disk full", true, [&] { full.emplace(0); }},
      {"disk full, no record yet", false, [&] { full.emplace(0); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    restart();
    auto first = changed_record();
    if (c.had_record) {
      ASSERT_TRUE(settings_save(app_, first)) << c.name;
    }
    const auto expected = settings_load(app_);
    const bool file_before = fs::exists(file_);
    const auto before = file_before ? test::read_text(file_) : std::string();
    c.refuse();
    auto second = first;
    second.myLang = "ja";
    EXPECT_FALSE(settings_save(app_, second)) << c.name;
    EXPECT_EQ(settings_load(app_), expected) << c.name;
    full.reset();
    fake_.set_save_fault({});
    EXPECT_EQ(fs::exists(file_), file_before) << c.name;
    if (file_before) {
      EXPECT_EQ(test::read_text(file_), before) << c.name;
    }
    save_window_bounds(folder(), {"main", ScreenPoint{1, 2}, std::pair{300u, 200u}, false});
    ASSERT_TRUE(fs::exists(file_)) << c.name;
    EXPECT_TRUE(file_json().contains("windows")) << c.name;
    restart();
    EXPECT_EQ(settings_load(app_), expected) << c.name;
  }
}

}  // namespace
}  // namespace tolvera
