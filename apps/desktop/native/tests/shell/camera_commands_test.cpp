// The camera page's commands through the real dispatcher, on the application built by the
// real start on fake services.
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/vcam/capture.hpp"
#include "engine/vcam/catalogue.hpp"
#include "engine/vcam/face_client.hpp"
#include "platform_fake/fake_camera.hpp"
#include "shell/camera_prefs.hpp"
#include "shell/commands.hpp"
#include "shell/commands_fixture.hpp"
#include "support/jpeg_fixture.hpp"

namespace tolvera::test {
namespace {

class CameraCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    webcams_->set_devices(std::vector<platform::CameraInfo>{{0, "Tolvera Camera"}, {1, "USB Cam"}});
    app().state<CameraCaptureSlot>().layer.with([&](auto& slot) { slot = webcams_; });
  }
  VcamShared& shared() { return app().state<VcamShared>(); }
  std::filesystem::path prefs_file() { return *fake_.env().config_dir() / "vcam.json"; }
  std::optional<std::string> file_text() {
    std::ifstream in(prefs_file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t status_events() { return app().events_named("vcam-status").size(); }
  std::shared_ptr<platform::fake::FakeCameraCapture> webcams_ =
      std::make_shared<platform::fake::FakeCameraCapture>();
};

TEST_F(CameraCommandsTest, StartUpWithoutAFileKeepsTheDefaultsAndWritesNothing) {
  EXPECT_FALSE(std::filesystem::exists(prefs_file()));
  nlohmann::json status = ok("vcam_status");
  EXPECT_EQ(status["state"], "notInstalled");
  EXPECT_EQ(status["backend"], "v4l2");
  EXPECT_EQ(status["enabled"], false);
}

TEST_F(CameraCommandsTest, PreferencesAreSavedMirroredAndAnnouncedOncePerChange) {
  nlohmann::json status = ok("vcam_set_enabled", R"({"enabled":true})");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["state"], "notInstalled");  // only the wish is recorded
  EXPECT_EQ(status_events(), 1u);
  uint64_t generation = shared().generation.load();
  ok("vcam_set_enabled", R"({"enabled":true})");
  EXPECT_EQ(status_events(), 1u);  // nothing changed: no event
  EXPECT_EQ(shared().generation.load(), generation + 1);
  ok("vcam_set_source", R"({"source":"bank_avatar"})");
  status = ok("vcam_set_camera", R"({"id":"1"})");
  EXPECT_EQ(status["cameraId"], "1");
  EXPECT_EQ(status_events(), 3u);
  EXPECT_EQ(file_text(),
            "{\n  \"enabled\": true,\n  \"source\": \"bank_avatar\",\n  \"cameraId\": \"1\"\n}");
  status = ok("vcam_set_camera", R"({"id":""})");
  EXPECT_TRUE(status["cameraId"].is_null());
  EXPECT_NE(file_text()->find("\"cameraId\": null\n}"), std::string::npos);
  EXPECT_EQ(vcam_prefs_load(app()), (Prefs{true, VcamSource::BankAvatar, std::nullopt}));
  auto event = nlohmann::json::parse(app().events_named("vcam-status").back().payload_json);
  EXPECT_TRUE(event["cameraId"].is_null());
}

// A camera id is saved and later opened by the capture layer: only a listed webcam's is taken.
TEST_F(CameraCommandsTest, OnlyAListedWebcamCanBeChosen) {
  ok("vcam_set_camera", R"({"id":"1"})");
  const std::optional<std::string> saved = file_text();
  for (const char* id : {"/dev/video0", "/dev/sda", "0", "01", "2", "USB Cam"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(err("vcam_set_camera", nlohmann::json{{"id", id}}.dump()),
              "invalid args `id` for command `vcam_set_camera`: no camera with that id");
    EXPECT_EQ(ok("vcam_status")["cameraId"], "1");
    EXPECT_EQ(file_text(), saved);
  }
  webcams_->set_devices(std::unexpected(std::string("no access")));
  EXPECT_FALSE(call("vcam_set_camera", R"({"id":"1"})"));
  EXPECT_TRUE(ok("vcam_set_camera", R"({"id":null})")["cameraId"].is_null());
}

TEST_F(CameraCommandsTest, ABadSourceChangesNothing) {
  std::string error = err("vcam_set_source", R"({"source":"Camera"})");
  EXPECT_NE(error.find("unknown variant `Camera`"), std::string::npos) << error;
  EXPECT_EQ(shared().prefs.with([](const Prefs& p) { return p; }), Prefs{});
  EXPECT_FALSE(shared().prefs_touched.load());
  EXPECT_FALSE(std::filesystem::exists(prefs_file()));
}

TEST_F(CameraCommandsTest, AnInstalledCameraStartsAndStopsWithThePreference) {
  // The installation is read at start; a record as an installed camera would have it.
  VcamShared installed({true, true, false, Backend::V4l2});
  installed.set_app_handle(&app());
  vcam_prefs_update(installed, [](Prefs& p) { p.enabled = true; });
  EXPECT_EQ(vcam_status_snapshot(installed).state, VcamState::Starting);
  vcam_update_status(installed, [](VcamStatus& s) {
    s.state = VcamState::Busy;
    s.error = VcamError{"busy", "V-VC04"};
  });
  vcam_prefs_update(installed, [](Prefs& p) { p.enabled = false; });
  VcamStatus off = vcam_status_snapshot(installed);
  EXPECT_EQ(off.state, VcamState::Off);
  EXPECT_FALSE(off.error);
  EXPECT_EQ(status_events(), 3u);
}

TEST_F(CameraCommandsTest, BeforeStartUpRegistersTheHandleNothingIsSentOrWritten) {
  VcamShared early;
  vcam_prefs_update(early, [](Prefs& p) { p.enabled = true; });
  EXPECT_EQ(status_events(), 0u);
  EXPECT_FALSE(std::filesystem::exists(prefs_file()));
  early.set_app_handle(&app());
  vcam_update_status(early, [](VcamStatus& s) { s.fps = 30; });
  EXPECT_EQ(status_events(), 1u);
}

TEST_F(CameraCommandsTest, AFolderThatCannotBeWrittenIsIgnored) {
  std::filesystem::path blocker = *fake_.env().config_dir() / "blocker";
  std::filesystem::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "a file where a folder should be";
  fake_.env().set_config_dir(blocker / "config");
  EXPECT_EQ(ok("vcam_set_enabled", R"({"enabled":true})")["enabled"], true);
}

// A preference that cannot be saved still answers the page as a success; the failure is
// logged once, and the values are saved at the next chance: the next change, or the exit.
TEST_F(CameraCommandsTest, PreferencesThatCannotBeSavedAreLoggedOnceAndSavedLater) {
  std::optional<FileSizeLimit> full;
  struct Case {
    const char* name;
    std::function<void()> block;
    std::function<void()> unblock;
    bool next_change;  // else the exit saves them
  };
  const Case cases[] = {
      {"vcam.json a folder",
       [&] {
         std::filesystem::remove(prefs_file());
         std::filesystem::create_directories(prefs_file() / "inside");
       },
       [&] { std::filesystem::remove_all(prefs_file()); }, true},
      {"disk full", [&] { full.emplace(0); }, [&] { full.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(prefs_file());
    ok("vcam_set_enabled", R"({"enabled":false})");
    ok("vcam_set_source", R"({"source":"camera"})");
    c.block();
    LogCapture log;
    EXPECT_EQ(ok("vcam_set_enabled", R"({"enabled":true})")["enabled"], true);
    EXPECT_EQ(ok("vcam_set_source", R"({"source":"bank_avatar"})")["source"], "bank_avatar");
    size_t warnings = 0;
    for (const auto& r : log.records()) warnings += r.message.contains("preferences not saved");
    EXPECT_EQ(warnings, 1u);
    EXPECT_NE(file_text(), std::optional<std::string>(
                               vcam_prefs_text({true, VcamSource::BankAvatar, std::nullopt})));
    c.unblock();
    if (c.next_change)
      ok("vcam_set_camera", R"({"id":""})");
    else
      vcam_prefs_save_pending(shared());
    EXPECT_EQ(vcam_prefs_load(app()), (Prefs{true, VcamSource::BankAvatar, std::nullopt}));
    EXPECT_TRUE(log.contains("preferences saved again"));
    EXPECT_FALSE(shared().prefs_unsaved.load());
  }
}

// As the settings store: a linked "vcam.json" is neither read through nor replaced, so the
// link and what it points to keep what they hold.
TEST_F(CameraCommandsTest, ALinkedPreferencesFileIsNeitherFollowedNorReplaced) {
  const auto target = prefs_file().parent_path() / "elsewhere.json";
  const std::string old_values = vcam_prefs_text({true, VcamSource::OwnAvatar, "3"});
  write_text(target, old_values);
  std::filesystem::create_symlink(target, prefs_file());
  LogCapture log;
  EXPECT_EQ(vcam_prefs_load(app()), Prefs{});
  EXPECT_TRUE(log.contains("is a symbolic link"));
  EXPECT_EQ(ok("vcam_set_source", R"({"source":"bank_avatar"})")["source"], "bank_avatar");
  EXPECT_TRUE(std::filesystem::is_symlink(prefs_file()));
  EXPECT_EQ(read_text(target), old_values);
  EXPECT_TRUE(log.contains("is a symbolic link; it is not replaced"));
}

TEST_F(CameraCommandsTest, DelayIsCappedAndChecked) {
  EXPECT_EQ(ok("vcam_set_delay", R"({"ms":4001})"), nullptr);
  EXPECT_EQ(shared().delay_target_ms.load(), 4000u);
  EXPECT_EQ(ok("vcam_set_delay", R"({"ms":0})"), nullptr);
  err("vcam_set_delay", R"({"ms":-1})");
  err("vcam_set_delay", R"({"ms":1.5})");
  EXPECT_EQ(shared().delay_target_ms.load(), 0u);
}

TEST_F(CameraCommandsTest, OverlayOfTheRightSizeIsStoredAndAnyOtherClearsIt) {
  auto overlay_args = [](uint32_t w, uint32_t h, size_t bytes) {
    std::string rgba(bytes * 2, ',');
    for (size_t i = 0; i < bytes; ++i) rgba[2 * i] = '7';
    if (!rgba.empty()) rgba.pop_back();
    return fmt::format(R"({{"rgba":[{}],"width":{},"height":{}}})", rgba, w, h);
  };
  auto stored = [&] { return shared().overlay.with([](const auto& o) { return o.has_value(); }); };
  EXPECT_EQ(ok("vcam_set_overlay", overlay_args(1200, 200, 960000)), true);
  EXPECT_TRUE(stored());
  EXPECT_EQ(ok("vcam_set_overlay", overlay_args(1200, 200, 959999)), false);
  EXPECT_FALSE(stored());
  EXPECT_EQ(ok("vcam_set_overlay", overlay_args(2, 1, 8)), true);
  EXPECT_EQ(ok("vcam_set_overlay", overlay_args(1201, 1, 4804)), false);
  EXPECT_EQ(ok("vcam_set_overlay", R"({"rgba":null,"width":1,"height":1})"), false);
  err("vcam_set_overlay", R"({"rgba":[256],"width":1,"height":1})");
}

TEST_F(CameraCommandsTest, ClearingTheCatalogueAvatar) {
  auto loop = std::make_shared<AvatarLoop>();
  loop->frames.push_back({0, 1});
  vcam_set_bank_avatar(shared(), loop, "ana/1");
  EXPECT_EQ(ok("vcam_status")["bankAvatar"], "ana/1");
  nlohmann::json status = ok("vcam_clear_bank_avatar");
  EXPECT_EQ(status["bankReady"], false);
  EXPECT_TRUE(status["bankAvatar"].is_null());
  EXPECT_EQ(ok("vcam_open_privacy"), nullptr);
}

TEST_F(CameraCommandsTest, ThePreviewIsNullUntilThereIsOneThenRawBytes) {
  EXPECT_EQ(ok("vcam_preview"), nullptr);
  shared().preview.with([](auto& p) { p.assign(320 * 180 * 4, 7); });
  EXPECT_EQ(call("vcam_preview"), CommandReply::raw(std::vector<uint8_t>(320 * 180 * 4, 7)));
}

TEST_F(CameraCommandsTest, InstallingWhereThereIsNoCameraToInstall) {
  // This machine has no loopback device: the install finds nothing to install.
  nlohmann::json status = ok("vcam_install");
  EXPECT_EQ(status["state"], "notInstalled");
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["backend"], "v4l2");
  EXPECT_EQ(status["error"], (nlohmann::json{{"code", "missing"}, {"support", "V-VC01"}}));
  EXPECT_TRUE(shared().reopen_output.load());
  EXPECT_FALSE(shared().producer_started.load());
  // The page saw it start, then the outcome.
  auto events = app().events_named("vcam-status");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(events[events.size() - 2].payload_json)["state"], "starting");
}

// The face link as start-up wires it: it follows the camera's wishes through the commands,
// and its lanes report to the camera's status, queue decoded frames and keep its clock.
TEST_F(CameraCommandsTest, TheFaceLinkFollowsTheCameraCommands) {
  FaceLink& link = app().state<FaceLink>();
  // No ticket can be had (no token): a session, once started, only waits; its key is what
  // the link decided.
  link.set_context({"http://127.0.0.1:9", [] { return std::string(); }, "en"}, {});
  const std::optional<FaceSessionKey> none;
  const FaceSessionKey p07{"p07", "a2", "en"};
  ok("vcam_set_enabled", R"({"enabled":true})");
  ok("vcam_set_source", R"({"source":"bank_avatar"})");
  EXPECT_EQ(link.running_key(), none);  // no catalogue avatar yet
  auto loop = std::make_shared<AvatarLoop>();
  loop->frames.push_back({0, 1});
  vcam_set_bank_avatar(shared(), loop, "p07/a2");
  EXPECT_EQ(link.running_key(), p07);
  ok("vcam_set_camera", R"({"id":"1"})");
  EXPECT_EQ(link.running_key(), p07);
  ok("vcam_set_source", R"({"source":"camera"})");
  EXPECT_EQ(link.running_key(), none);
  ok("vcam_set_source", R"({"source":"bank_avatar"})");
  EXPECT_EQ(link.running_key(), p07);
  ok("vcam_set_enabled", R"({"enabled":false})");
  EXPECT_EQ(link.running_key(), none);
  ok("vcam_set_enabled", R"({"enabled":true})");
  ok("vcam_clear_bank_avatar");
  EXPECT_EQ(link.running_key(), none);
  link.clear_context();
  // Stopped sessions end on the runtime, reporting as they go: the application must outlive
  // them. Each holds the lanes until it has ended.
  std::shared_ptr<VcamFaceLanes> lanes = link.lanes();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lanes.use_count() > 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(lanes.use_count(), 2);  // the link's and this one
}

TEST_F(CameraCommandsTest, TheFaceLanesReportToTheCameraAndQueueTheirFrames) {
  std::shared_ptr<VcamFaceLanes> lanes = app().state<FaceLink>().lanes();
  EXPECT_LE(std::abs(lanes->now_ms() - static_cast<int64_t>(vcam_clock_ms())), 5);
  lanes->set_state(FaceLinkState::Live);
  EXPECT_EQ(ok("vcam_status")["face"], "live");
  // Queued as they came; the producer decodes the one it shows.
  const std::vector<uint8_t> jpeg = test::solid_jpeg(64, 48, 200, 10, 10);
  lanes->push_frame(jpeg, 1234);
  auto frames = [&] {
    return shared().face_frames.with([](const auto& queued) {
      std::vector<std::pair<int64_t, std::vector<uint8_t>>> out;
      for (const TimedFaceFrame& f : queued) out.emplace_back(f.due_ms, f.jpeg);
      return out;
    });
  };
  EXPECT_EQ(frames(), (std::vector<std::pair<int64_t, std::vector<uint8_t>>>{{1234, jpeg}}));
  lanes->set_state(FaceLinkState::Busy);  // no longer live: the queued mouth goes
  EXPECT_EQ(ok("vcam_status")["face"], "busy");
  EXPECT_TRUE(frames().empty());
}

TEST_F(CameraCommandsTest, ListsTheWebcamsButOurOwn) {
  auto reply = call("vcam_list_cameras");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"([{"id":"1","name":"USB Cam"}])");
}

}  // namespace
}  // namespace tolvera::test
