// The meeting window: rooms and addresses it accepts, the rooms page's title messages, its
// placement, and the pause and resume of the translation around it, on a scripted desktop.
#include "shell/meeting.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform_fake/fake_services.hpp"
#include "shell/island_engine.hpp"
#include "shell/run_events.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;

TEST(MeetingRoom, NewOrFourToSixtyFourSafeCharactersAfterTrimming) {
  struct Case {
    std::string room;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"new", "new"},
      {" abcd ", "abcd"},
      {"a-b_9", "a-b_9"},
      {"abc", std::nullopt},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"ab cd", std::nullopt},
      {"room!", std::nullopt},
      {"", std::nullopt},
      {"NEW", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_room(c.room), c.want) << c.room;
}

TEST(MeetingHostAllowed, TheProductsDomainOverHttpsAndThisMachine) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://tolvera.app/", true},
      {"https://rooms.tolvera.app/new?embed=app", true},
      {"https://a.b.tolvera.app", true},
      {"https://ROOMS.TOLVERA.APP/x", true},
      {"https://user@rooms.tolvera.app:8443/", true},
      {"http://localhost:5173/new", true},
      {"https://localhost", true},
      {"http://127.0.0.1:9/x", true},
      {"http://rooms.tolvera.app/", false},
      {"https://tolvera.app.evil/", false},
      {"https://eviltolvera.app/", false},
      {"HTTPS://rooms.tolvera.app", false},
      {"ftp://rooms.tolvera.app", false},
      {"https://evil.example\\@rooms.tolvera.app/", false},
      {"https://evil.example%40rooms.tolvera.app/", false},
      {"https://rooms.tolvera.app@evil.example/", false},
      {"rooms.tolvera.app", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_host_allowed(c.url), c.allowed) << c.url;
}

TEST(MeetingTitles, StatusAndCaptionMessagesAreReadOthersIgnored) {
  auto status = parse_meeting_status_title("VQ|3|1|Weekly sync");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->people, 3u);
  EXPECT_TRUE(status->muted);
  EXPECT_EQ(status->title, "Weekly sync");
  EXPECT_EQ(parse_meeting_status_title("VQ|+3|0")->title, "");
  EXPECT_EQ(parse_meeting_status_title("VQ|2|1|a|b")->title, "a|b");
  EXPECT_EQ(parse_meeting_status_title("VQ|1|1|" + std::string(200, 'x'))->title.size(), 120u);
  for (std::string ignored : {"VQ|x|1|T", "VQ|3", "VQ|-1|1", "VQ|4294967296|1", "vq|3|1", "Title"})
    EXPECT_FALSE(parse_meeting_status_title(ignored)) << ignored;

  auto caption = parse_meeting_caption_title("VQC|7|1|pt|en|Ana|Olá|Hello|world");
  ASSERT_TRUE(caption);
  EXPECT_EQ(caption->seq, 7u);
  EXPECT_TRUE(caption->self);
  EXPECT_EQ(caption->name, "Ana");
  EXPECT_EQ(caption->src, "Olá");
  EXPECT_EQ(caption->text, "Hello|world");
  EXPECT_FALSE(parse_meeting_caption_title("VQC|7|1|pt|en|Ana"));
  // Bounded, well-formed text whatever the page sends.
  auto bad = parse_meeting_caption_title("VQC|1|0|pt|en|\xff" + std::string(100, 'n') + "|s|t");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->name, "\xEF\xBF\xBD" + std::string(59, 'n'));
}

struct FakeEngine final : ShellEngine {
  bool running() override { return is_running.load(); }
  bool room_run() override { return in_room; }
  bool first_test() override { return false; }
  void stop_now() override {
    ++stops;
    is_running = false;
  }
  std::expected<void, std::string> start() override {
    std::lock_guard lock(mutex);
    ++starts;
    if (!fail_with.empty()) return std::unexpected(fail_with);
    is_running = true;
    return {};
  }
  std::atomic<bool> is_running{false};
  bool in_room = false;
  std::atomic<int> stops{0};
  std::mutex mutex;
  int starts = 0;
  std::string fail_with;
};

struct MeetingDesk {
  MeetingDesk() {
    app.add_monitor(test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040));
    set_shell_engine(app, engine);
  }
  std::expected<void, std::string> open(std::string room = "abcd") {
    return open_meeting(app, room, "https://rooms.tolvera.app/" + room);
  }
  // Moves virtual time past the resume delay, then waits for the blocking pool's answer.
  void after_resume_delay() { app.fake().timers().advance(600ms); }
  bool wait_for_log(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : app.events_named("vq://log"))
        if (e.payload_json.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  test::TempDir dir;
  test::FakeDesktop app{dir.path()};
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

TEST(MeetingWindow, OpensCentredRecordsTheRoomAndAnswersItsStatus) {
  MeetingDesk d;
  EXPECT_EQ(write_meeting_info(meeting_status_now(d.app)),
            R"({"room":"","since":0,"people":0,"muted":false,"title":"","open":false})");
  EXPECT_EQ(d.open("ab").error(), "invalid_meeting");
  EXPECT_EQ(open_meeting(d.app, "abcd", "http://rooms.tolvera.app/").error(), "invalid_meeting");
  EXPECT_FALSE(d.app.has("meeting"));
  ASSERT_TRUE(open_meeting(d.app, " abcd ", " https://rooms.tolvera.app/abcd "));
  test::FakeWindow w = d.app.window("meeting");
  EXPECT_EQ(w.size, (platform::PhysicalSize{1200, 760}));
  EXPECT_EQ(w.position, (platform::PhysicalPosition{360, 140}));
  EXPECT_EQ(w.title, "Reunião — Tolvera");
  MeetingInfo info = meeting_status_now(d.app);
  EXPECT_EQ(info.room, "abcd");
  EXPECT_TRUE(info.open);
  EXPECT_EQ(d.app.events_named("vq://meeting").size(), 1u);

  // The same room again: no reload, "since" kept, the record sent again.
  d.app.fake().clock().advance(5s);
  d.app.clear_calls();
  ASSERT_TRUE(d.open("abcd"));
  EXPECT_EQ(meeting_status_now(d.app).since, info.since);
  EXPECT_EQ(d.app.calls(), (std::vector<std::string>{"focus meeting"}));
  EXPECT_EQ(d.app.events_named("vq://meeting").size(), 2u);
  // ... unless the window shows the sign-in page.
  d.app.edit("meeting", [](test::FakeWindow& w) { w.url = "https://rooms.tolvera.app/login?x=1"; });
  ASSERT_TRUE(d.open("abcd"));
  EXPECT_EQ(d.app.window("meeting").url, "https://rooms.tolvera.app/abcd");
}

TEST(MeetingWindow, TitleMessagesUpdateTheWindowAndTheRecordCaptionsAreRelayed) {
  MeetingDesk d;
  ASSERT_TRUE(d.open());
  d.app.clear_events();
  on_meeting_title(d.app, "VQ|3|1|Weekly sync");
  EXPECT_EQ(d.app.window("meeting").title, "Weekly sync — Tolvera");
  MeetingInfo info = meeting_status_now(d.app);
  EXPECT_EQ(info.people, 3u);
  EXPECT_TRUE(info.muted);
  EXPECT_EQ(info.title, "Weekly sync");
  on_meeting_title(d.app, "VQ|3|0");
  EXPECT_EQ(d.app.window("meeting").title, "Reunião — Tolvera");
  EXPECT_EQ(d.app.events_named("vq://meeting").size(), 2u);
  on_meeting_title(d.app, "VQ|x|1|T");
  on_meeting_title(d.app, "VQ|3");
  EXPECT_EQ(d.app.events_named("vq://meeting").size(), 2u);

  on_meeting_title(d.app, "VQC|7|1|pt|en|Ana|Olá|Hello|world");
  on_meeting_title(d.app, "VQC|7|0|pt|en|Ana||");
  on_meeting_title(d.app, "VQC|8|0|pt|en|<b>Bo</b>|\"x\"");
  auto captions = d.app.events_named("vq://meeting-caption");
  ASSERT_EQ(captions.size(), 2u);
  EXPECT_EQ(
      captions[0].payload_json,
      R"({"seq":7,"self":true,"srcLang":"pt","lang":"en","name":"Ana","src":"Olá","text":"Hello|world"})");
  EXPECT_EQ(
      captions[1].payload_json,
      R"({"seq":8,"self":false,"srcLang":"pt","lang":"en","name":"<b>Bo</b>","src":"\"x\"","text":""})");
}

TEST(MeetingWindow, ASavedRectangleIsKeptOnTheMonitor) {
  struct Case {
    Bounds saved;
    MeetingPlace want;
  };
  const platform::Monitor m = test::monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040);
  const Case cases[] = {
      {{-100, -100, 5000, 3000, false}, {0, 0, 1920, 1080}},
      {{3000, 500, 100, 100, false}, {1600, 500, 320, 320}},
      {{200, 100, 800, 600, true}, {200, 100, 800, 600}},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_restore_place(c.saved, m), c.want);
}

TEST(MeetingNavigation, AllowedStaysSignInGoesToTheRoomsLoginOtherSitesToTheBrowser) {
  MeetingDesk d;
  using V = platform::NavigationVerdict;
  EXPECT_EQ(meeting_navigation(d.app, "https://rooms.tolvera.app/x"), V::Allow);
  EXPECT_EQ(meeting_navigation(d.app, "https://example.com/"), V::OpenExternally);
  EXPECT_EQ(meeting_navigation(d.app, "file:///etc/passwd"), V::Refuse);
  EXPECT_EQ(meeting_navigation(d.app, "https://accounts.google.com.evil/"), V::OpenExternally);
  EXPECT_EQ(meeting_navigation(d.app, "https://accounts.google.com/o/oauth2"), V::Refuse);
}

TEST(MeetingPermission, RoomsPagesGetMediaLocalPagesOnlyBehindTheSwitch) {
  MeetingDesk d;
  EXPECT_TRUE(meeting_permission_granted(d.app, "https://rooms.tolvera.app/abcd"));
  EXPECT_FALSE(meeting_permission_granted(d.app, "https://example.com/"));
#ifdef NDEBUG
  EXPECT_FALSE(meeting_permission_granted(d.app, "http://localhost:5173/abcd"));
  d.app.fake().env().set("TOLVERA_MEETING_LOCAL_MEDIA", "1");
#endif
  EXPECT_TRUE(meeting_permission_granted(d.app, "http://localhost:5173/abcd"));
}

TEST(MeetingPause, ATranslationOutsideARoomStopsAndStartsAgainAfterTheClose) {
  MeetingDesk d;
  d.engine->is_running = true;
  ASSERT_TRUE(d.open());
  EXPECT_EQ(d.engine->stops.load(), 1);
  EXPECT_FALSE(d.engine->running());
  close_meeting_window(d.app);
  EXPECT_FALSE(d.app.has("meeting"));
  d.after_resume_delay();
  EXPECT_TRUE(d.wait_for_log("reunião fechada: tradução do PC religada"));
  std::lock_guard lock(d.engine->mutex);
  EXPECT_EQ(d.engine->starts, 1);
}

TEST(MeetingPause, NoRestartIsPendingAfterARoomRunOrWhenNothingRan) {
  for (bool in_room : {true, false}) {
    MeetingDesk d;
    d.engine->is_running = in_room;
    d.engine->in_room = in_room;
    ASSERT_TRUE(d.open());
    EXPECT_FALSE(d.engine->running());
    close_meeting_window(d.app);
    EXPECT_EQ(d.app.fake().timers().armed(), 0u) << in_room;
    EXPECT_FALSE(d.app.state<MeetingState>().resume_after_meeting.load());
  }
}

TEST(MeetingPause, TheRestartSkipsWhenAMeetingReopenedOrATranslationRuns) {
  MeetingDesk d;
  d.engine->is_running = true;
  ASSERT_TRUE(d.open());
  close_meeting_window(d.app);
  EXPECT_EQ(d.app.fake().timers().armed(), 1u);
  ASSERT_TRUE(d.open("efgh"));
  resume_after_meeting_step(d.app);
  close_meeting_window(d.app);
  EXPECT_EQ(d.app.fake().timers().armed(), 1u) << "the second close has nothing to resume";
  d.engine->is_running = true;
  resume_after_meeting_step(d.app);
  std::lock_guard lock(d.engine->mutex);
  EXPECT_EQ(d.engine->starts, 0);
}

TEST(MeetingPause, AFailedRestartIsLoggedAndReported) {
  MeetingDesk d;
  d.engine->is_running = true;
  d.engine->fail_with = "E";
  ASSERT_TRUE(d.open());
  close_meeting_window(d.app);
  d.after_resume_delay();
  EXPECT_TRUE(d.wait_for_log("não foi possível religar depois da reunião: E"));
}

TEST(MeetingPause, AWindowThatCannotBeBuiltPutsTheTranslationBackAndLeavesNoResume) {
  MeetingDesk d;
  d.engine->is_running = true;
  d.app.fail("create_window");
  EXPECT_EQ(d.open().error(), "meeting window: no display");
  EXPECT_TRUE(d.engine->running());
  EXPECT_FALSE(d.app.state<MeetingState>().resume_after_meeting.load());
  EXPECT_EQ(write_meeting_info(meeting_status_now(d.app)),
            R"({"room":"","since":0,"people":0,"muted":false,"title":"","open":false})");
}

TEST(MeetingClose, WithNoMeetingSendsNothingAndLeavesNoResume) {
  MeetingDesk d;
  d.app.state<MeetingState>().resume_after_meeting = true;
  close_meeting_window(d.app);
  EXPECT_TRUE(d.app.events().empty());
  EXPECT_FALSE(d.app.state<MeetingState>().resume_after_meeting.load());
}

}  // namespace
}  // namespace tolvera
