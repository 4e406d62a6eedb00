// The pages' settings writers, the notification list and the run-time values, through the
// real dispatcher.

#include <fmt/format.h>

#include "shell/commands_fixture.hpp"
#include "shell/setup.hpp"
#include "shell/windows.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

class SettingsCommands : public test::CommandsTest {
 protected:
  size_t settings_events() { return app().events_named("vq://settings").size(); }

  AppNotification note(std::string id, int64_t at) {
    AppNotification n;
    n.id = std::move(id);
    n.kind = "update";
    n.at = at;
    return n;
  }
};

TEST_F(SettingsCommands, PatchMergesKnownTopLevelKeysAndAnswersWhatItStored) {
  struct Case {
    const char* name;
    const char* patch;
    const char* key;  // checked in the answer and the stored record
    json expected;    // its value there
  };
  const Case cases[] = {
      {"known key beside an unknown one", R"({"uiLocale":"en-US","foo":1})", "uiLocale", "en-US"},
      {"out of range is normalised", R"({"barOpacity":5})", "barOpacity", 40},
      {"a nested record is replaced whole", R"({"monitor":{"ear":"left"}})", "monitor",
       json::parse(R"({"enabled":false,"volume":0.6,"ear":"left"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app().clear_events();
    json answer = ok("save_settings_patch", fmt::format(R"({{"patch":{}}})", c.patch));
    EXPECT_EQ(answer[c.key], c.expected);
    EXPECT_EQ(json::parse(settings_to_json_text(stored()))[c.key], c.expected);
    EXPECT_FALSE(answer.contains("foo"));
    EXPECT_EQ(settings_events(), 1u);
  }
}

TEST_F(SettingsCommands, StartWithTheComputerFollowsEverySave) {
  std::optional<bool> at_login;
  app().state<SetupNeighbours>().start_at_login = [&](bool on) -> std::expected<void, std::string> {
    at_login = on;
    return {};
  };
  ok("save_settings_patch", R"({"patch":{"autostart":true}})");
  EXPECT_EQ(at_login, true);
  Settings whole = stored();
  whole.autostart = false;
  ok("save_settings", json{{"settings", json::parse(settings_to_json_text(whole))}}.dump());
  EXPECT_EQ(at_login, false);
}

TEST_F(SettingsCommands, PatchThatChangesNothingStoresTheRecordAsItWas) {
  Settings before = stored();
  before.notifications = {note("kept", 5)};
  ASSERT_TRUE(settings_save(app(), before));
  before = stored();
  for (const char* patch :
       {R"({"notifications":[]})", R"({"otherLang":"de"})", R"({"bridgeLang":"de"})"}) {
    SCOPED_TRACE(patch);
    json answer = ok("save_settings_patch", fmt::format(R"({{"patch":{}}})", patch));
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(answer, json::parse(settings_to_json_text(before)));
  }
}

TEST_F(SettingsCommands, RefusedPatchesStoreAndEmitNothing) {
  Settings before = stored();
  before.uiLocale = "de";
  ASSERT_TRUE(settings_save(app(), before));
  before = stored();
  struct Case {
    const char* patch;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "patch must be an object"},
      {R"("x")", "patch must be an object"},
      // The record reader's own text.
      {R"({"uiLocale":"en-US","gateMs":"x"})", R"(invalid type: string "x", expected u32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    app().clear_events();
    std::string e = err("save_settings_patch", fmt::format(R"({{"patch":{}}})", c.patch));
    EXPECT_EQ(e, c.error);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(settings_events(), 0u);
  }
}

TEST_F(SettingsCommands, NamedAnchorForgetsWhereTheIslandWasPutAndFreeKeepsIt) {
  Settings before = stored();
  before.barPosition = ScreenPoint{10, 20};
  before.barPoint = ScreenPoint{105, 20};
  auto record_move = [this] {
    BarMove& move = app().state<BarMove>();
    MutexLock lock(move.mutex);
    move.last = BarMoveRecord{{}, 10, 20, 190};
  };
  auto move_recorded = [this] {
    BarMove& move = app().state<BarMove>();
    MutexLock lock(move.mutex);
    return move.last.has_value();
  };

  ASSERT_TRUE(settings_save(app(), before));
  record_move();
  json kept = ok("save_settings_patch", R"({"patch":{"barAnchor":"free"}})");
  EXPECT_FALSE(kept["barPosition"].is_null());
  EXPECT_EQ(stored().barPosition, before.barPosition);
  EXPECT_EQ(stored().barPoint, before.barPoint);
  EXPECT_TRUE(move_recorded());

  json moved = ok("save_settings_patch", R"({"patch":{"barAnchor":"top-right"}})");
  EXPECT_EQ(moved["barAnchor"], "top-right");
  EXPECT_TRUE(moved["barPosition"].is_null());
  EXPECT_TRUE(moved["barPoint"].is_null());
  EXPECT_FALSE(stored().barPosition);
  EXPECT_FALSE(stored().barPoint);
  EXPECT_FALSE(move_recorded());
}

TEST_F(SettingsCommands, WholeRecordKeepsTheFieldsOnlyTheirOwnPathsChange) {
  Settings before = stored();
  before.notifications = {note("a", 1)};
  before.barPosition = ScreenPoint{1, 2};
  before.hearOriginal = true;
  before.originalBedLevel = 0.5f;
  ASSERT_TRUE(settings_save(app(), before));

  Settings page = before;
  page.uiLocale = "fr";
  page.notifications = {note("b", 2), note("c", 3)};
  page.barPosition.reset();
  page.hearOriginal = false;
  page.originalBedLevel = 0.9f;
  json answer =
      ok("save_settings", fmt::format(R"({{"settings":{}}})", settings_to_json_text(page)));

  Settings now = stored();
  EXPECT_EQ(now.uiLocale, "fr");
  EXPECT_EQ(now.notifications, before.notifications);
  EXPECT_EQ(now.barPosition, before.barPosition);
  EXPECT_TRUE(now.hearOriginal);
  EXPECT_EQ(now.originalBedLevel, 0.5f);
  EXPECT_EQ(answer, json::parse(settings_to_json_text(now)));
  EXPECT_EQ(settings_events(), 1u);
}

TEST_F(SettingsCommands, SavesCarryLiveSwitchesIntoARunningTranslation) {
  start_bare_run();
  ok("save_settings_patch",
     R"({"patch":{"noiseSuppression":false,"monitor":{"enabled":true,"volume":0.5,"ear":"right"}}})");
  of_run([](Engine& run) {
    EXPECT_FALSE(run.micFlags->noiseSuppression.load());
    EXPECT_TRUE(run.monitorGains->enabled.load());
    EXPECT_EQ(run.monitorGains->left.load(), 0.0f);
    EXPECT_EQ(run.monitorGains->right.load(), 0.5f);
    return 0;
  });
}

TEST_F(SettingsCommands, NotificationListEdits) {
  auto list = [this] {
    std::vector<std::string> ids;
    for (const AppNotification& n : stored().notifications) ids.push_back(n.id);
    return ids;
  };
  auto push = [this](const std::string& id, int64_t at) {
    return call(
        "notifications_update",
        fmt::format(R"({{"op":"push","item":{{"id":"{}","kind":"update","at":{}}}}})", id, at));
  };
  ASSERT_TRUE(push("a", 1));
  ASSERT_TRUE(push("b", 2));
  EXPECT_EQ(list(), (std::vector<std::string>{"b", "a"}));

  // A known id stays as it was, with its old time.
  auto again = push("a", 9);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(*again).size(), 2u);
  EXPECT_EQ(stored().notifications.back().at, 1);

  EXPECT_EQ(err("notifications_update", R"({"op":"PUSH"})"), "unknown op PUSH");
  EXPECT_EQ(err("notifications_update", R"({"op":"push"})"), "push without item");
  EXPECT_EQ(list(), (std::vector<std::string>{"b", "a"}));

  json read = ok("notifications_update", R"({"op":"read","id":""})");
  for (const json& n : read) EXPECT_TRUE(n["read"].get<bool>()) << n;

  // A notice whose cause went away is withdrawn, read or not.
  EXPECT_EQ(err("notifications_update", R"({"op":"withdraw"})"), "withdraw without id");
  ASSERT_TRUE(call("notifications_update", R"({"op":"withdraw","id":"b"})"));
  EXPECT_EQ(list(), (std::vector<std::string>{"a"}));

  ok("notifications_update", R"({"op":"clear"})");
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(push(fmt::format("n{}", i), i));
  std::vector<std::string> ids = list();
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), "n59");
  EXPECT_EQ(ids.back(), "n10");
}

TEST_F(SettingsCommands, RunTimeValuesAreReplacedWholeAndRefusedWhole) {
  EXPECT_EQ(call("get_runtime"),
            R"({"serverUrl":"","token":"","voiceId":"","signedIn":false,"userEmail":""})");
  ok("set_runtime", R"({"runtime":{"serverUrl":"wss://a","voiceId":"v","signedIn":true}})");
  ok("set_runtime", R"({"runtime":{"token":"t"}})");
  EXPECT_EQ(call("get_runtime"),
            R"({"serverUrl":"","token":"t","voiceId":"","signedIn":false,"userEmail":""})");

  EXPECT_EQ(err("set_runtime", R"({"runtime":{"signedIn":"yes"}})")
                .starts_with("invalid args `runtime` for command `set_runtime`: "),
            true);
  EXPECT_EQ(app().state<Runtime>().copy().token, "t");
}

}  // namespace
}  // namespace tolvera
