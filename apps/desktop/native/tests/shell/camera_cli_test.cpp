// The camera's command line: which mode the switches choose, the install and uninstall exit
// codes (whole, past 255), the status and list documents, and the real program running the
// status, list and self-test modes.
#include "shell/camera_cli.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "platform_fake/fake_camera.hpp"
#include "shell/cli.hpp"
#include "shell/vbcable.hpp"
#include "support/child_process.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using platform::CameraFormat;
using platform::CameraId;
using platform::CameraInfo;
using platform::fake::FakeCameraCapture;
using platform::fake::FakeCameraDevice;
using Args = std::vector<std::string>;

TEST(CameraCliMode, PrecedenceAndExactSwitches) {
  using M = CameraCliMode;
  struct Case {
    Args args;
    std::optional<M> mode;
  };
  const Case cases[] = {
      {{"app", "--uninstall-camera", "--install-camera"}, M::Install},
      {{"app", "--camera-test", "--camera-status"}, M::Status},
      {{"app", "--camera-list", "--camera-test"}, M::List},
      {{"app", "--camera-list", "--camera-status"}, M::Status},
      {{"app", "--camera-test", "--camera-list"}, M::List},
      {{"app", "--camera-status", "--uninstall-camera"}, M::Uninstall},
      {{"app", "--camera-test", "5"}, M::Test},
      {{"--camera-list"}, M::List},  // the program path's place counts too
      {{"app", "--Camera-Status"}, std::nullopt},
      {{"app", "--camera-status=1"}, std::nullopt},
      {{"app", "--camera"}, std::nullopt},
      {{"app"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(camera_cli_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
  }
}

// Install work that answers as scripted and records what it was asked.
struct ScriptedInstall {
  bool elevated = false;
  uint32_t child_code = 0;
  uint8_t kind = 0xFF;
  int mic_code = 0;
  std::vector<Args> elevated_runs;
  int mic_runs = 0;
  std::string out;

  CameraInstallOps ops() {
    CameraInstallOps o;
    o.is_process_elevated = [this] { return elevated; };
    o.run_elevated = [this](const Args& switches) {
      elevated_runs.push_back(switches);
      return ElevatedRun{child_code != 0, child_code};
    };
    o.install_camera = [this] { return kind; };
    o.uninstall_camera = [this] { return kind; };
    o.install_virtual_mic = [this] {
      ++mic_runs;
      out += "cable line\n";
      return mic_code;
    };
    return o;
  }
  std::function<void(std::string_view)> print() {
    return [this](std::string_view text) { out += text; };
  }
};

TEST(CameraInstallMode, ExitCodesAndLines) {
  const Args mic_driver = {"app", "--install-camera", "--install-virtual-mic", "--install-driver"};
  const Args mic = {"app", "--install-camera", "--install-virtual-mic"};
  const Args plain = {"app", "--install-camera"};
  struct Case {
    const char* what;
    Args args;
    bool elevated;
    uint32_t child_code;
    uint8_t kind;
    int mic_code;
    int code;
    std::string out;
    int mic_runs;
  };
  const Case cases[] = {
      {"child ok", plain, false, 0, 0, 0, 0, "", 0},
      {"refused, driver", mic_driver, false, 21, 0, 0, 221, "", 0},
      {"refused, mic", mic, false, 21, 0, 0, 211, "", 0},
      {"refused", plain, false, 21, 0, 0, 200, "", 0},
      {"no child", mic, false, 33, 0, 0, 33, "", 0},
      {"child's code whole", plain, false, 510, 0, 0, 510, "", 0},
      {"elevated ok", plain, true, 0, 0xFF, 0, 0, "camera ok\n", 0},
      {"driver wins over cable", mic_driver, true, 0, 0xFF, 10, 25, "camera ok\n", 0},
      {"driver, failed", mic_driver, true, 0, 3, 10, 425, "camera failed V-VC04\n", 0},
      {"cable first, privacy", mic, true, 0, 4, 10, 510, "cable line\ncamera privacy V-VC05\n", 1},
      {"cable fails alone", mic, true, 0, 0xFF, 12, 12, "cable line\ncamera ok\n", 1},
      {"no webcam", plain, true, 0, 7, 0, 800, "camera noCamera V-VC08\n", 0},
      {"missing", plain, true, 0, 0, 0, 100, "camera missing V-VC01\n", 0},
  };
  for (const Case& c : cases) {
    ScriptedInstall s{c.elevated, c.child_code, c.kind, c.mic_code, {}, 0, {}};
    CameraInstallOps ops = s.ops();
    EXPECT_EQ(camera_install_mode(c.args, ops, s.print()), c.code) << c.what;
    EXPECT_EQ(s.out, c.out) << c.what;
    EXPECT_EQ(s.mic_runs, c.mic_runs) << c.what;
    if (!c.elevated) {
      Args expected(c.args.begin() + 1, c.args.end());
      ASSERT_EQ(s.elevated_runs.size(), 1u) << c.what;
      EXPECT_EQ(s.elevated_runs[0], expected) << c.what;
    } else {
      EXPECT_TRUE(s.elevated_runs.empty()) << c.what;
    }
  }
}

TEST(CameraUninstallMode, ExitCodesAndLines) {
  struct Case {
    bool elevated;
    uint32_t child_code;
    uint8_t kind;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {false, 0, 0, 0, "ok\n"},
      {false, 21, 0, 31, "denied V-VC02\n"},
      {false, 33, 0, 33, "failed V-VC04\n"},
      {false, 36, 0, 36, "failed V-VC07\n"},
      {false, 34, 0, 34, "privacy V-VC05\n"},
      {false, 1, 0, 36, "failed V-VC07\n"},
      {false, 38, 0, 36, "failed V-VC07\n"},
      {true, 0, 0xFF, 0, "ok\n"},
      {true, 0, 6, 36, "failed V-VC07\n"},
  };
  for (const Case& c : cases) {
    ScriptedInstall s{c.elevated, c.child_code, c.kind, 0, {}, 0, {}};
    CameraInstallOps ops = s.ops();
    EXPECT_EQ(camera_uninstall_mode(ops, s.print()), c.code) << c.child_code;
    EXPECT_EQ(s.out, c.out) << c.child_code;
    if (!c.elevated) {
      EXPECT_EQ(s.elevated_runs, std::vector<Args>{{"--uninstall-camera"}});
    }
  }
}

TEST(CameraStatusDocument, SortedKeysAndTheRecordOnlyWhenThereIsOne) {
  CameraStatusFacts none;
  none.arch = "x64";
  auto [doc, code] = camera_status_document(none);
  EXPECT_EQ(doc,
            "{\n"
            "  \"arch\": \"x64\",\n"
            "  \"backend\": \"v4l2\",\n"
            "  \"bundledVersion\": null,\n"
            "  \"installed\": false,\n"
            "  \"needsApproval\": false,\n"
            "  \"privacyDenied\": false,\n"
            "  \"supported\": false,\n"
            "  \"updateAvailable\": false,\n"
            "  \"version\": null,\n"
            "  \"windowsBuild\": 0\n"
            "}\n");
  EXPECT_EQ(code, 1);

  CameraStatusFacts installed;
  installed.support = {true, true, false, Backend::Mf, 2, 3, true};
  installed.windows_build = 22631;
  installed.arch = "arm64";
  installed.privacy_denied = true;
  installed.record = CameraStatusFacts::Record{"/opt/tolvera/camera/2", "session"};
  auto [doc2, code2] = camera_status_document(installed);
  EXPECT_EQ(doc2,
            "{\n"
            "  \"arch\": \"arm64\",\n"
            "  \"backend\": \"mf\",\n"
            "  \"bundledVersion\": 3,\n"
            "  \"dir\": \"/opt/tolvera/camera/2\",\n"
            "  \"installed\": true,\n"
            "  \"mode\": \"session\",\n"
            "  \"needsApproval\": false,\n"
            "  \"privacyDenied\": true,\n"
            "  \"supported\": true,\n"
            "  \"updateAvailable\": true,\n"
            "  \"version\": 2,\n"
            "  \"windowsBuild\": 22631\n"
            "}\n");
  EXPECT_EQ(code2, 0);
}

// Four webcams: one that lists two formats, the program's own, one that cannot be opened,
// and one whose formats cannot be read.
std::shared_ptr<FakeCameraCapture> four_cameras() {
  auto layer = std::make_shared<FakeCameraCapture>();
  layer->set_devices(std::vector<CameraInfo>{
      {0, "USB Cam"}, {1, "Tolvera Camera"}, {2, "Busy Cam"}, {3, "Odd Cam"}});
  layer->set_opener([](const CameraId& id, const platform::CameraFormatRequest&)
                        -> std::expected<std::unique_ptr<platform::CameraDevice>, std::string> {
    const uint32_t index = std::get<uint32_t>(id);
    if (index == 2) return std::unexpected(std::string("Device or resource busy"));
    auto device = std::make_unique<FakeCameraDevice>(CameraFormat{}, [] {
      return std::expected<platform::CameraFrame, std::string>(std::unexpected("no frames"));
    });
    if (index == 3) {
      device->set_formats(std::unexpected(std::string("VIDIOC_ENUM_FMT: Input/output error")));
    } else {
      device->set_formats(
          std::vector<CameraFormat>{{"MJPEG", 1280, 720, 30}, {"YUYV", 640, 480, 30}});
    }
    return device;
  });
  return layer;
}

TEST(CameraListDocument, FormatsForOthersNoneForTheOwnDeviceAndErrorsAsTexts) {
  auto layer = four_cameras();
  EXPECT_EQ(camera_list_document(*layer, true),
            "[\n"
            "  {\n"
            "    \"formats\": [\n"
            "      \"MJPEG 1280x720@30\",\n"
            "      \"YUYV 640x480@30\"\n"
            "    ],\n"
            "    \"id\": \"0\",\n"
            "    \"name\": \"USB Cam\",\n"
            "    \"own\": false\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"1\",\n"
            "    \"name\": \"Tolvera Camera\",\n"
            "    \"own\": true\n"
            "  },\n"
            "  {\n"
            "    \"formats\": [\n"
            "      \"error: Device or resource busy\"\n"
            "    ],\n"
            "    \"id\": \"2\",\n"
            "    \"name\": \"Busy Cam\",\n"
            "    \"own\": false\n"
            "  },\n"
            "  {\n"
            "    \"formats\": [\n"
            "      \"error: VIDIOC_ENUM_FMT: Input/output error\"\n"
            "    ],\n"
            "    \"id\": \"3\",\n"
            "    \"name\": \"Odd Cam\",\n"
            "    \"own\": false\n"
            "  }\n"
            "]\n");
  // The own camera is never opened, and the others as they are, in no particular format.
  auto opened = layer->opened();
  ASSERT_EQ(opened.size(), 3u);
  for (const auto& [id, request] : opened)
    EXPECT_EQ(request.kind, platform::CameraFormatRequest::Kind::Unchanged);
  EXPECT_EQ(opened[1].first, CameraId(uint32_t{2}));
}

TEST(CameraListDocument, WithoutFormatsNothingIsOpenedAndNoCamerasIsAnEmptyArray) {
  auto layer = four_cameras();
  auto doc = nlohmann::json::parse(camera_list_document(*layer, false));
  ASSERT_EQ(doc.size(), 4u);
  for (const auto& entry : doc) EXPECT_FALSE(entry.contains("formats")) << entry;
  EXPECT_TRUE(layer->opened().empty());

  auto empty = std::make_shared<FakeCameraCapture>();
  empty->set_devices(std::vector<CameraInfo>{});
  EXPECT_EQ(camera_list_document(*empty, true), "[]\n");
  empty->set_devices(std::unexpected(std::string("no /dev")));
  EXPECT_EQ(camera_list_document(*empty, true), "[]\n");
}

TEST(CameraCli, RunsTheChosenModeOnlyAndPrintsItsResult) {
  std::string out;
  std::vector<std::string> ran;
  ScriptedInstall install{true, 0, 0xFF, 0, {}, 0, {}};
  CameraCliEnv env;
  env.install = install.ops();
  env.install.uninstall_camera = [&] {
    ran.push_back("uninstall");
    return uint8_t{6};
  };
  env.status_facts = [&] {
    ran.push_back("status");
    CameraStatusFacts f;
    f.support.installed = true;
    return f;
  };
  env.cameras = four_cameras();
  env.camera_test = [&](const Args&) {
    ran.push_back("test");
    return 0;
  };
  env.print = [&](std::string_view text) { out += text; };

  EXPECT_EQ(camera_cli({"app", "--camera-test", "--camera-status"}, env), 0);
  EXPECT_EQ(ran, std::vector<std::string>{"status"});
  EXPECT_TRUE(out.starts_with("{\n  \"arch\"")) << out;

  out.clear();
  EXPECT_EQ(camera_cli({"app", "--camera-test", "--camera-list"}, env), 0);
  EXPECT_TRUE(out.starts_with("[\n  {\n    \"id\": \"0\"")) << out;

  EXPECT_EQ(camera_cli({"app", "--camera-test", "abc"}, env), 0);
  EXPECT_EQ(camera_cli({"app", "--uninstall-camera", "--camera-test"}, env), 36);
  EXPECT_EQ(ran, (std::vector<std::string>{"status", "test", "uninstall"}));

  out.clear();
  EXPECT_EQ(camera_cli({"app", "--Camera-Status"}, env), std::nullopt);
  EXPECT_EQ(out, "");
}

TEST(CameraCli, TheInstallModesRunTheInstallWorkAndLeaveThroughTheElevatedExit) {
  struct Case {
    const char* what;
    Args args;
    bool elevated;
    uint32_t child_code;
    uint8_t kind;
    int code;
    std::vector<Args> elevated_runs;
  };
  const Case cases[] = {
      {"elevated install", {"app", "--install-camera"}, true, 0, 4, 500, {}},
      {"parent's install", {"app", "--install-camera"}, false, 800, 0, 800, {{"--install-camera"}}},
      {"elevated uninstall", {"app", "--uninstall-camera"}, true, 0, 0xFF, 0, {}},
      {"parent's uninstall",
       {"app", "--uninstall-camera"},
       false,
       21,
       0,
       31,
       {{"--uninstall-camera"}}},
  };
  for (const Case& c : cases) {
    ScriptedInstall s{c.elevated, c.child_code, c.kind, 0, {}, 0, {}};
    int installs = 0;
    std::vector<int> left;
    CameraCliEnv env;
    env.install = s.ops();
    env.install.install_camera = [&] {
      ++installs;
      return c.kind;
    };
    env.print = s.print();
    // The exit may change the code; what it answers is the mode's answer.
    env.elevated_exit = [&](int code) {
      left.push_back(code);
      return code + 1;
    };
    EXPECT_EQ(camera_cli(c.args, env), c.code + 1) << c.what;
    EXPECT_EQ(left, std::vector<int>{c.code}) << c.what;
    EXPECT_EQ(installs, c.elevated && c.args[1] == "--install-camera" ? 1 : 0) << c.what;
    EXPECT_EQ(s.elevated_runs, c.elevated_runs) << c.what;
  }
}

// ---- The real program ----

struct Stats {
  uint64_t written = 0, read = 0, skipped = 0, bad_sizes = 0;
};

// The frame lines and the one statistics line of a test run; fails the test on anything else.
Stats check_test_output(const std::string& out) {
  static const std::regex frame_line(R"(frame (\d+): compose\+NV12\+ring \d+\.\d ms)");
  static const std::regex stats_line(
      R"(\{"written":(\d+),"read":(\d+),"skipped":(\d+),"badSizes":(\d+),"fps":\d+\.\d,)"
      R"("webcamFrames":0,"webcamDecoded":0,"webcamFps":0\.0,"inUse":true\})");
  Stats stats;
  std::istringstream lines(out);
  std::string line;
  uint64_t next_frame = 0;
  int stats_lines = 0;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, frame_line)) {
      EXPECT_EQ(std::stoull(m[1]), next_frame) << line;
      next_frame += 30;
    } else if (std::regex_match(line, m, stats_line)) {
      ++stats_lines;
      stats = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
    } else if (!line.starts_with("saved ")) {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(stats_lines, 1) << out;
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_EQ(out.find('\r'), std::string::npos);
  return stats;
}

bool has_video_nodes() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec))
    if (entry.path().filename().string().starts_with("video")) return true;
  return false;
}

TEST(CameraCliExecutable, StatusWithoutAnInstallPrintsTheSortedKeysAndExitsOne) {
  for (const Args& args : {Args{"--camera-status"}, Args{"--camera-test", "--camera-status"}}) {
    auto r = test::run_program(test::product_executable(), args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // What this machine offers: the loopback module may be there to load, never installed
    // by a test.
    CameraStatusFacts facts;
    facts.support = camera_support_status(linux_camera_machine(platform::process_environment()));
    facts.arch = std::string(camera_arch());
    EXPECT_EQ(r.out, camera_status_document(facts).first);
    EXPECT_EQ(nlohmann::json::parse(r.out)["bundledVersion"], kCameraSetupVersion);
  }
}

TEST(CameraCliExecutable, ASwitchInAnotherCaseIsNotACameraMode) {
  auto r = test::run_program(test::product_executable(), {"--Camera-Status"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("unknown option: --Camera-Status\n")) << r.err;
}

TEST(CameraCliExecutable, ListPrintsAJsonArrayAndExitsZero) {
  auto r = test::run_program(test::product_executable(), {"--camera-list", "--formats"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_array()) << r.out;
  if (!has_video_nodes()) {
    EXPECT_EQ(r.out, "[]\n");
  }
}

TEST(CameraCliExecutable, TheWholeExitCodeGoesToTheSideChannel) {
  test::ExecOptions opts;
  opts.env[std::string(kExitCodeChannelVariable)] = "2";
  auto r = test::run_program(test::product_executable(), {"--camera-status"}, opts);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("1\n")) << r.err;
  // Without the variable nothing is written there.
  auto plain = test::run_program(test::product_executable(), {"--camera-status"});
  EXPECT_EQ(plain.err, "");
}

TEST(CameraCliExecutable, ATwoSecondTestSendsFramesThroughTheRing) {
  auto r = test::run_program(test::product_executable(), {"--camera-test", "2"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  Stats s = check_test_output(r.out);
  // About 30 a second; a loaded machine catches up late frames without sleeping.
  EXPECT_GE(s.written, 30u) << r.out;
  EXPECT_LE(s.written, 61u) << r.out;  // frame k leaves 33k ms after the start at the earliest
  EXPECT_GT(s.read, 0u);
  EXPECT_LE(s.read + s.skipped, s.written);
  EXPECT_EQ(s.bad_sizes, 0u);
}

TEST(CameraCliExecutable, SaveWritesTheLastPatternFrameAsABitmap) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("camera_cli_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const fs::path file = dir / "f.bmp";
  auto r = test::run_program(test::product_executable(),
                             {"--camera-test", "0", "--save", file.string()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  Stats s = check_test_output(r.out);
  EXPECT_NE(r.out.find("saved " + file.string() + "\n"), std::string::npos) << r.out;
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.size(), 3686454u);
  auto i32 = [&](size_t at) {
    return static_cast<int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                uint32_t{bytes[at + 3]} << 24);
  };
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');
  EXPECT_EQ(i32(18), 1280);
  EXPECT_EQ(i32(22), -720);
  EXPECT_EQ(bytes[28], 32);
  // The white bar of the last frame, on the first row (top row first).
  ASSERT_GT(s.written, 0u);
  const size_t x = 8 * (s.written - 1) % 1280;
  for (size_t dx = 0; dx < 8; ++dx) EXPECT_EQ(i32(54 + 4 * (x + dx)), -1) << x + dx;
  if (x + 8 < 1280) {
    EXPECT_NE(i32(54 + 4 * (x + 8)), -1);
  }
  fs::remove_all(dir);
}

TEST(CameraCliExecutable, AWebcamThatCannotStartFailsTheTest) {
  // Where video devices exist, a number no machine has stands in for 7.
  const std::string id = has_video_nodes() ? "4294967295" : "7";
  auto r = test::run_program(test::product_executable(), {"--camera-test", "0", "--webcam-id", id});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("webcam: ")) << r.out;
  EXPECT_NE(r.out.find("\"webcamFrames\":0"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tolvera
