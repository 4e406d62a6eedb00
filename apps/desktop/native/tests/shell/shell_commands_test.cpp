// Links, clipboard, notifications, quitting, received links, room identifiers, the room
// controls, the application facts and the meeting a translation start closes, through the
// real dispatcher.

#include <fmt/format.h>

#include <regex>
#include <set>

#include "base/text.hpp"
#include "shell/commands_fixture.hpp"
#include "shell/deep_links.hpp"
#include "shell/meeting.hpp"
#include "shell/run_events.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

class ShellCommands : public test::CommandsTest {
 protected:
  SalaJoin join() {
    SalaJoin j;
    j.room = "room-1";
    j.role = "participant";
    j.speaks = "en";
    j.hears = "de";
    return j;
  }
};

TEST_F(ShellCommands, OpenerTakesOnlyExactHttpSchemesAndTheWebBase) {
  for (const char* refused :
       {"HTTP://x", " http://x", "ftp://x", "javascript:alert(1)", "http:/x"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(err("open_url", json{{"url", refused}}.dump()), "only http(s) urls");
  }
  ok("open_url", R"({"url":"http://"})");
  ok("open_web", R"({"path":"//account"})");
  ok("open_web", R"({})");
  fake_.env().set("TOLVERA_WEB_URL", " http://127.0.0.1:9/ ");
  ok("open_web", R"({"path":"plans"})");
  EXPECT_EQ(app().opened_urls(), (std::vector<std::string>{
                                     "http://", "https://translate.tolvera.app/account",
                                     "https://translate.tolvera.app", "http://127.0.0.1:9/plans"}));

  app().fail_desktop("no handler for http");
  EXPECT_EQ(err("open_url", R"({"url":"https://x"})"), "no handler for http");
}

TEST_F(ShellCommands, ClipboardAndNotificationsTakeBoundedPlainText) {
  EXPECT_EQ(err("copy_text", R"({"text":""})"), "invalid text");
  EXPECT_EQ(err("copy_text", json{{"text", std::string(2001, 'a')}}.dump()), "invalid text");
  const std::string most = std::string(1998, 'a') + "\xC3\xA9";  // 2000 bytes
  ok("copy_text", json{{"text", most}}.dump());
  EXPECT_EQ(app().clipboard_texts(), std::vector<std::string>{most});

  struct Case {
    std::string title;
    size_t body;
    bool accepted;
  };
  const Case cases[] = {
      {"   ", 0, false},
      {"", 0, false},
      {std::string(201, 't'), 0, false},
      {std::string(200, 't'), 500, true},
      {"Hi", 501, false},
      {" <b>Hi</b> ", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.substr(0, 20));
    auto reply =
        call("notify_os", json{{"title", c.title}, {"body", std::string(c.body, 'b')}}.dump());
    if (c.accepted) {
      EXPECT_TRUE(reply) << reply.error();
    } else {
      EXPECT_EQ(reply, std::unexpected(std::string("invalid notification")));
    }
  }
  auto shown = app().notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, " <b>Hi</b> ") << "shown as given, not trimmed";
  EXPECT_EQ(shown[1].body, "bbb");

  app().fail_desktop("clipboard owned elsewhere");
  EXPECT_EQ(err("copy_text", R"({"text":"x"})"), "clipboard owned elsewhere");
}

TEST_F(ShellCommands, RoomIdentifiers) {
  const std::regex sala("^[a-z]{3}-[a-z]{4}-[a-z]{3}$");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id = ok("new_sala_id").get<std::string>();
    EXPECT_TRUE(std::regex_match(id, sala)) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 15u);

  std::string pending = ok("link_room").get<std::string>();
  EXPECT_TRUE(std::regex_match(pending, std::regex("^[A-Za-z0-9_-]{12}$"))) << pending;
  EXPECT_EQ(ok("link_room"), pending);
  EXPECT_EQ(*record()->pendingLinkId.lock(), pending) << "the next plain start takes it";

  start_bare_run();
  EXPECT_EQ(ok("link_room"), "Run_id-12345");
}

TEST_F(ShellCommands, ShareLinkNeedsARunAndPicksTheEventsBase) {
  EXPECT_EQ(err("copy_room_link"), "tradução desligada: ligue para gerar o link");
  EXPECT_TRUE(app().clipboard_texts().empty());
  start_bare_run();
  struct Case {
    std::optional<const char*> web;
    std::optional<const char*> events;
    const char* link;
  };
  const Case cases[] = {
      {{}, {}, "https://events.tolvera.app/s/Run_id-12345"},
      {"https://staging.tolvera.app/", {}, "https://events.tolvera.app/s/Run_id-12345"},
      {"https://tolvera.app", {}, "https://events.tolvera.app/s/Run_id-12345"},
      {"https://evil-tolvera.app", {}, "https://evil-tolvera.app/s/Run_id-12345"},
      {"https://x.tolvera.app:8443", {}, "https://x.tolvera.app:8443/s/Run_id-12345"},
      {"http://127.0.0.1:5", {}, "http://127.0.0.1:5/s/Run_id-12345"},
      {{}, " http://ev.test// ", "http://ev.test/s/Run_id-12345"},
      {{}, "ftp://ev.test", "https://events.tolvera.app/s/Run_id-12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    c.web ? fake_.env().set("TOLVERA_WEB_URL", *c.web) : fake_.env().unset("TOLVERA_WEB_URL");
    c.events ? fake_.env().set("TOLVERA_EVENTS_URL", *c.events)
             : fake_.env().unset("TOLVERA_EVENTS_URL");
    EXPECT_EQ(ok("copy_room_link"), c.link);
    EXPECT_EQ(app().clipboard_texts().back(), c.link);
  }
}

TEST_F(ShellCommands, ReceivedLinksAreTakenOnce) {
  {
    DeepLinks& links = app().state<DeepLinks>();
    MutexLock lock(links.mutex);
    links.links = {"tolvera://auth/a", "tolvera://auth/b"};
  }
  {
    SalaLinks& links = app().state<SalaLinks>();
    MutexLock lock(links.mutex);
    links.links = {SalaLink{"room-1", "de", "", true, false}};
  }
  EXPECT_EQ(call("take_deep_links"), R"(["tolvera://auth/a","tolvera://auth/b"])");
  EXPECT_EQ(call("take_deep_links"), "[]");
  EXPECT_EQ(call("take_sala_links"),
            R"([{"room":"room-1","hear":"de","speak":"","go":true,"invalid":false}])");
  EXPECT_EQ(call("take_sala_links"), "[]");
}

TEST_F(ShellCommands, QuitAsksTheLoopToEndWithZero) {
  test::LogCapture log;
  ok("quit_app");
  EXPECT_TRUE(quitting_flag.load());
  EXPECT_TRUE(log.contains("exit: quit_app asked by a page"));
  application_.run_pending();
  EXPECT_EQ(application_.exit_code(), 0);
  quitting_flag.store(false);  // process-wide: the next test starts as the application does
}

TEST_F(ShellCommands, RoomLanguagesReachTheRoomSession) {
  EXPECT_EQ(err("set_sala_hears", R"({"hears":"pt-PT"})"), "not_running");
  start_bare_run();
  EXPECT_EQ(err("set_sala_hears", R"({"hears":"pt-PT"})"), "not_in_sala");
  end_bare_run();

  auto control = start_bare_run(join());
  ASSERT_TRUE(control);
  for (const char* bad : {"PT", "pt-pt", "xx", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(err("set_sala_hears", json{{"hears", bad}}.dump()), "invalid_language");
    EXPECT_EQ(err("set_sala_speaks", json{{"speaks", bad}}.dump()), "invalid_language");
  }
  EXPECT_FALSE(control->try_recv()) << "refused codes send nothing";

  app().clear_events();
  EXPECT_EQ(call("set_sala_hears", R"({"hears":" pt-PT "})"), "null");
  EXPECT_EQ(call("set_sala_speaks", R"({"speaks":"fr"})"), "null");
  auto first = control->try_recv();
  auto second = control->try_recv();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(std::holds_alternative<SessionControl::Hears>(first->value));
  EXPECT_EQ(std::get<SessionControl::Hears>(first->value).lang, "pt-PT");
  ASSERT_TRUE(std::holds_alternative<SessionControl::Speaks>(second->value));
  EXPECT_EQ(std::get<SessionControl::Speaks>(second->value).lang, "fr");
  auto states = app().events_named("vq://state");
  ASSERT_EQ(states.size(), 2u);
  json sala = json::parse(states.back().payload_json)["sala"];
  EXPECT_EQ(sala["hears"], "pt-PT");
  EXPECT_EQ(sala["speaks"], "fr");
  of_run([](Engine& run) {
    MutexLock lock(run.roomHears->mutex);
    EXPECT_EQ(run.roomHears->text, "pt-PT");
    return 0;
  });

  control.reset();  // the room session ended
  EXPECT_EQ(err("set_sala_speaks", R"({"speaks":"de"})"), "session_closed");
}

// Power pressed while a meeting window is open: the translation runs here now, so the meeting
// closes and starts nothing of its own when it does.
TEST_F(ShellCommands, StartingATranslationClosesTheMeetingWithoutALaterStart) {
  MeetingState& meeting = app().state<MeetingState>();
  {
    MutexLock lock(meeting.mutex);
    meeting.info.emplace();
    meeting.info->room = "abcd";
    meeting.info->open = true;
  }
  meeting.resume_after_meeting.store(true);  // the meeting paused a translation
  const size_t armed = fake_.timers().armed();
  (void)call("start_translation");  // the run itself cannot start here: no sound
  EXPECT_EQ(write_meeting_info(meeting_status_now(app())), write_meeting_info({}));
  EXPECT_FALSE(meeting.resume_after_meeting.load());
  EXPECT_EQ(fake_.timers().armed(), armed) << "a start is pending for after the meeting";
  auto sent = app().events_named("vq://meeting");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().payload_json, write_meeting_info({}));
}

TEST_F(ShellCommands, RoomVolumeIsClampedAndPreviewHoldNeedsARun) {
  ok("set_sala_volume", R"({"volume":1})");  // nothing runs: nothing to do, no error
  EXPECT_EQ(ok("set_preview_hold", R"({"on":true})"), false);

  start_bare_run(join());
  for (auto [given, gain] : {std::pair{3.0, 1.5f}, {-1.0, 0.0f}, {0.7, 0.7f}}) {
    SCOPED_TRACE(given);
    ok("set_sala_volume", json{{"volume", given}}.dump());
    of_run([gain = gain](Engine& run) {
      for (const OutputGainsPtr& g : run.roomTracks->gains()) {
        EXPECT_EQ(g->left.load(), gain);
        EXPECT_EQ(g->right.load(), gain);
      }
      return 0;
    });
  }

  EXPECT_EQ(ok("set_preview_hold", R"({"on":true})"), true);
  of_run([](Engine& run) {
    EXPECT_TRUE(run.micFlags->playbackHold.load());
    EXPECT_TRUE(run.callFlags->playbackHold.load());
    return 0;
  });
  EXPECT_EQ(err("set_sala_call_voice", R"({"voice":"x"})"), "invalid_call_voice");
  EXPECT_EQ(err("set_sala_call_voice", R"({"voice":"original"})"), "not_auto");
}

class AppInfo : public test::CommandsTest {
 protected:
  json info() { return ok("app_info"); }
};

TEST_F(AppInfo, TwentyKeysInAscendingOrder) {
  auto reply = call("app_info");
  ASSERT_TRUE(reply);
  auto ordered = nlohmann::ordered_json::parse(*reply);
  std::vector<std::string> keys;
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys.size(), 20u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  json j = json::parse(*reply);
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["deepLinkScheme"], "tolvera");
  EXPECT_EQ(j["bar"], (json{{"margin", 32.0}, {"width", 190.0}, {"height", 101.0}}));
  EXPECT_NE(reply->find(R"("margin":32.0)"), std::string::npos) << "written as a float";
  EXPECT_TRUE(
      j["vbcableUrl"].get<std::string>().ends_with("/Download_CABLE/VBCABLE_Driver_Pack45.zip"));
  EXPECT_TRUE(j["vbcableTermsUrl"].get<std::string>().ends_with("/Services/licensing.htm"));
}

TEST_F(AppInfo, EnvironmentSwitchesAreReadAtEveryCall) {
  json j = info();
  EXPECT_TRUE(j["devView"].is_null());
  EXPECT_TRUE(j["forcePhase"].is_null());
  EXPECT_EQ(j["serverUrlOverride"], "");
  EXPECT_EQ(j["updateAuto"], false);

  fake_.env().set("VQ_ISLAND_VIEW", "");
  fake_.env().set("VQ_FORCE_PHASE", " login ");
  fake_.env().set("VQ_SERVER_URL", " ws://x ");
  j = info();
  EXPECT_EQ(j["devView"], "");
  EXPECT_EQ(j["forcePhase"], " login ");
  EXPECT_EQ(j["serverUrlOverride"], " ws://x ");

  for (auto [value, expected] : {std::pair{"1", true},
                                 {"yes", false},
                                 {"true", false},
                                 {"01", false},
                                 {" 1", false},
                                 {"1 ", false}}) {
    SCOPED_TRACE(value);
    fake_.env().set("VQ_UPDATE_AUTO", value);
    EXPECT_EQ(info()["updateAuto"], expected);
  }

  fake_.env().set_ui_language("pt-PT");
  EXPECT_EQ(info()["systemLocale"], "pt-PT");
  EXPECT_EQ(info()["systemLang"], "pt-PT");
  fake_.env().set_ui_language("pt-BR");
  EXPECT_EQ(info()["systemLang"], "pt");
}

TEST_F(AppInfo, BackendConfigurationDecidesWhetherItIsMissing) {
  const json built = info();
  fake_.env().set("VQ_SUPABASE_URL", "   ");
  fake_.env().set("VQ_SUPABASE_ANON_KEY", " ");
  EXPECT_EQ(info()["supabaseUrl"], built["supabaseUrl"]);
  EXPECT_EQ(info()["supabaseAnonKey"], built["supabaseAnonKey"]);

  const std::string key20(20, 'k');
  struct Case {
    std::string url;
    std::string key;
    bool missing;
  };
  const Case cases[] = {
      {"http://backend.test", key20, true},
      {"https://backend.test", std::string(19, 'k'), true},
      {"https://backend.test", key20, false},
      {" https://backend.test ", key20 + "more", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " / " + std::to_string(c.key.size()));
    fake_.env().set("VQ_SUPABASE_URL", c.url);
    fake_.env().set("VQ_SUPABASE_ANON_KEY", c.key);
    json j = info();
    EXPECT_EQ(j["productionConfigMissing"], c.missing);
    EXPECT_EQ(j["supabaseUrl"], std::string(trim(c.url)));
  }
}

}  // namespace
}  // namespace tolvera
