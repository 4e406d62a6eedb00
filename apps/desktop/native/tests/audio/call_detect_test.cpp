#include "audio/call_detect.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "audio/app_key.hpp"
#include "platform/linux/backends.hpp"
#include "platform_fake/fake_services.hpp"
#include "support/child_process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::AudioSession;
using platform::fake::FakeAudioSessions;
using platform::fake::FakeProcesses;

TEST(AppKey, FromConsentNames) {
  struct Case {
    std::string name;
    bool nonPackaged;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"C:#Program Files#Zoom#bin#ZOOM.EXE", true, "exe:zoom.exe"},
      {"  /usr/bin/Discord ", true, "exe:discord"},
      {"#usr#lib#firefox-esr#firefox-esr", true, "exe:firefox-esr"},
      {"", true, std::nullopt},
      {"dir#", true, std::nullopt},
      {"MSTeams_8wekyb3d8bbwe", false, "pkg:msteams|8wekyb3d8bbwe"},
      {"_publisher", false, std::nullopt},
      {"name_", false, std::nullopt},
      {"noseparator", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_key_from_path(c.name, c.nonPackaged), c.key) << c.name;
}

TEST(AppKey, Matches) {
  struct Case {
    std::string key, path;
    bool match;
  };
  const Case cases[] = {
      {"exe:zoom", "/opt/zoom/ZOOM", true},
      {"exe:zoom", "/opt/zoom/zoom-helper", false},
      {"exe:firefox-esr", "/usr/lib/firefox-esr/firefox-esr", true},
      {"exe:", "/usr/bin/x", false},
      {"exe:x", "", false},
      // Packages name another system's install folders: never here.
      {"pkg:msteams|8wekyb3d8bbwe",
       "C:\\Program Files\\WindowsApps\\MSTeams_1.0_x64__8wekyb3d8bbwe\\ms-teams.exe", false},
      {"app:zoom", "/opt/zoom/zoom", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app_key_matches(c.key, c.path), c.match) << c.key;
}

class CallDetect : public ::testing::Test {
 protected:
  CallDetect() : services_(dir_.path()) {
    procs().add(100, "/opt/tolvera/tolvera_translate");
    procs().set_self(100);
  }
  FakeAudioSessions& sessions() { return services_.audio_sessions(); }
  FakeProcesses& procs() { return services_.processes(); }
  void plays(uint32_t pid, std::string path, std::string endpoint = "Speakers",
             bool active = true) {
    procs().add(pid, path);
    sessions().render.push_back(FakeAudioSessions::session(pid, path, endpoint, active));
  }
  void records(uint32_t pid, std::string path, uint64_t opened, std::string endpoint = "Microphone",
               bool active = true) {
    procs().add(pid, path);
    auto s = FakeAudioSessions::session(pid, path, endpoint, active);
    s.opened = opened;
    sessions().capture.push_back(s);
  }
  CallDetection detect() { return find_call_app(services_.services()); }

  test::TempDir dir_;
  platform::fake::FakeServices services_;
};

TEST_F(CallDetect, MicrophoneUsersThatPlayComeFirstNewestFirst) {
  struct Case {
    const char* name;
    bool newerPlays;
    bool olderPlays;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"both play: the newer", true, true, "exe:signal"},
      {"newer silent: the older", false, true, "exe:jitsi"},
      {"neither plays, no known program", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    sessions().render.clear();
    sessions().capture.clear();
    records(20, "/usr/bin/jitsi", 5);
    records(30, "/usr/bin/signal", 9);
    if (c.newerPlays) plays(31, "/usr/bin/signal");
    if (c.olderPlays) plays(21, "/usr/bin/jitsi");
    auto found = detect();
    EXPECT_EQ(found.app ? std::optional(found.app->key) : std::nullopt, c.key) << c.name;
  }
}

TEST_F(CallDetect, KnownProgramThatPlaysIsFoundWithoutRecording) {
  plays(40, "/usr/share/discord/Discord");
  plays(41, "/opt/zoom/zoom");
  records(50, "/usr/bin/audacity", 3);  // records, plays nothing
  auto found = detect();
  ASSERT_TRUE(found.app);
  EXPECT_EQ(found.app->key, "exe:zoom");  // before discord in the list
  EXPECT_EQ(found.app->pid, 41u);
  EXPECT_TRUE(found.app->playing);
  EXPECT_FALSE(found.app->micWrong);  // it does not record at all
  EXPECT_EQ(found.sessionApps, (std::vector<std::string>{"discord", "zoom"}));
}

TEST_F(CallDetect, OwnExecutableIsNeverTheCall) {
  procs().add(100, "/usr/bin/firefox");  // even when it is a known program name
  records(100, "/usr/bin/firefox", 7);
  plays(100, "/usr/bin/firefox");
  auto found = detect();
  EXPECT_FALSE(found.app);
  EXPECT_EQ(found.sessionApps, std::vector<std::string>{"firefox"});
}

TEST_F(CallDetect, RoutingFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> playEndpoints;
    std::optional<std::string> recordEndpoint;
    bool onSpeaker, speakerWrong, micWrong;
  };
  const Case cases[] = {
      {"speaker only",
       {"Tolvera Speaker"},
       "CABLE Output (VB-Audio Virtual Cable)",
       true,
       false,
       false},
      {"speaker and headphones",
       {"Tolvera Speaker", "Headphones"},
       std::nullopt,
       false,
       false,
       false},
      {"into the cable", {"CABLE Input (VB-Audio Virtual Cable)"}, "Microphone", false, true, true},
      {"own microphone by name", {"Speakers"}, "Tolvera Microphone (x)", false, false, false},
  };
  for (const auto& c : cases) {
    sessions().render.clear();
    sessions().capture.clear();
    uint32_t pid = 60;
    for (const auto& e : c.playEndpoints) plays(pid++, "/usr/bin/slack", e);
    if (c.recordEndpoint) records(pid, "/usr/bin/slack", 1, *c.recordEndpoint);
    auto found = detect();
    ASSERT_TRUE(found.app) << c.name;
    EXPECT_EQ(found.app->onSpeaker, c.onSpeaker) << c.name;
    EXPECT_EQ(found.app->speakerWrong, c.speakerWrong) << c.name;
    EXPECT_EQ(found.app->micWrong, c.micWrong) << c.name;
  }
}

TEST_F(CallDetect, PidPrefersHeadphonesAndClimbsToTheTopmostSameProgram) {
  procs().add(1, "/sbin/init");
  procs().add(70, "/opt/google/chrome/chrome", 1);
  procs().add(71, "/opt/google/chrome/chrome", 70);
  plays(80, "/opt/google/chrome/chrome", "Tolvera Speaker");
  procs().add(72, "/opt/google/chrome/chrome", 71);
  sessions().render.push_back(
      FakeAudioSessions::session(72, "/opt/google/chrome/chrome", "Headphones", true));
  auto found = detect();
  ASSERT_TRUE(found.app);
  EXPECT_EQ(found.app->key, "exe:chrome");
  EXPECT_EQ(found.app->pid, 70u);  // 72 (not on our speaker) -> 71 -> 70; init is not chrome
}

TEST_F(CallDetect, UnreadableSourcesCountAsEmpty) {
  plays(40, "/opt/zoom/zoom");
  sessions().listing_error = "server gone";
  auto found = detect();
  EXPECT_FALSE(found.app);
  EXPECT_TRUE(found.sessionApps.empty());
}

TEST_F(CallDetect, MicrophoneUseRecordsWhereTheSystemKeepsThem) {
  sessions().mic_records_supported = true;
  sessions().mic_records = {{"C:#Apps#Zoom.exe", true, 10, 0}, {"C:#Apps#Other.exe", true, 20, 5}};
  plays(40, "C:\\Apps\\Zoom.exe");
  plays(41, "C:\\Apps\\Other.exe");
  auto found = detect();
  ASSERT_TRUE(found.app);
  EXPECT_EQ(found.app->key, "exe:zoom.exe");  // Other stopped using the microphone
}

class ThrowingSessions final : public platform::AudioSessions {
 public:
  std::expected<std::vector<AudioSession>, platform::SessionsError> render_sessions() override {
    throw std::runtime_error("broken session list");
  }
  std::expected<std::vector<AudioSession>, platform::SessionsError> capture_sessions() override {
    return std::vector<AudioSession>{};
  }
  bool process_loopback_supported(platform::ProcessLoopbackMode) const override { return false; }
  std::expected<std::unique_ptr<platform::AudioStream>, platform::SessionsError>
  open_process_loopback(uint32_t, platform::ProcessLoopbackMode, platform::InputCallback,
                        platform::StreamErrorCallback) override {
    return std::unexpected(platform::SessionsError{});
  }
  std::expected<std::vector<platform::MicrophoneUseRecord>, platform::SessionsError>
  microphone_use() override {
    return std::unexpected(platform::SessionsError{});
  }
};

TEST_F(CallDetect, WorkerAnswersTheFindingOrNone) {
  CallDetectEnv env{sessions(), procs()};
  auto none = run_call_detect(env);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  plays(41, "/opt/zoom/zoom");
  auto found = run_call_detect(env);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->key, "exe:zoom");
}

TEST_F(CallDetect, FatalErrorInsideTheWorkerIsRecordedAndTheProcessGoesOn) {
  test::LogCapture logs;
  ThrowingSessions broken;
  auto result = run_call_detect(CallDetectEnv{broken, procs()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "call_detect panicked");
  EXPECT_TRUE(logs.contains("PANIC on thread vq-call-detect"));
  EXPECT_TRUE(logs.contains("broken session list"));
}

// A recorder and a player of the same program on a private sound server: the player is the
// call, recording from a real input and playing into the virtual cable.
TEST(CallDetectPulse, RecorderThatPlaysIsTheCall) {
  test::PulseDaemon daemon;
  if (!daemon.running()) GTEST_SKIP() << "no private sound server: " << daemon.error();
  auto sessions = platform::make_pulse_audio_sessions({.server = daemon.server()});
  auto processes = platform::make_linux_processes();
  const std::string server = "--server=" + daemon.server();
  const int rec = test::start_program("/usr/bin/parecord", {server, "--raw", "/dev/null"});
  const int play = test::start_program(
      "/usr/bin/paplay", {server, "--device=cable", "--raw", "--rate=48000", "/dev/zero"});
  ASSERT_GT(rec, 0);
  ASSERT_GT(play, 0);

  std::optional<CallApp> app;
  for (int i = 0; i < 200 && !(app && app->micWrong); ++i) {
    app = find_call_app(CallDetectEnv{*sessions, *processes}).app;
    if (!(app && app->micWrong)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  test::stop_program(play, SIGTERM);
  test::stop_program(rec, SIGTERM);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->key, "exe:pacat");
  EXPECT_EQ(app->pid, static_cast<uint32_t>(play));
  EXPECT_TRUE(app->speakerWrong);
  EXPECT_TRUE(app->micWrong);
  EXPECT_FALSE(app->onSpeaker);
}

}  // namespace
}  // namespace tolvera
