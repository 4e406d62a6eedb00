// The virtual microphone's install, labels and status, and the own audio driver's answers:
// pure rules as tables, the install and relabel runs on a private sound server.
#include "shell/vbcable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>

#include "platform/linux/backends.hpp"
#include "platform_fake/fake_services.hpp"
#include "platform_fake/manual_clock.hpp"
#include "shell/commands_audio.hpp"
#include "support/child_process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// ---- The own audio driver ----

TEST(DriverBundle, VersionText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2", "2.0"},
      {" 1.02.7 ", "1.2"},
      {"1.", std::nullopt},
      {"1.x", std::nullopt},
      {"70000.1", std::nullopt},
      {"+3. 4\n", "3.4"},
      {"65535.65535", "65535.65535"},
      {"", std::nullopt},
      {"-1.0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(driver_bundle_version(text), want) << text;
}

TEST(DriverBundle, FirstCandidateWithBothFilesDecides) {
  test::TempDir dir;
  platform::fake::FakeEnvironment env;
  const fs::path exe = dir.path() / "app";
  const fs::path beside = exe / "resources" / "driver" / "windows" / std::string(camera_arch());
  write(beside / "tolvera_audio.inf", "");
  write(beside / "tolvera_audio.sys", "");
  write(beside / "VERSION", "3.1");
  EXPECT_EQ(audio_driver_bundle(env, exe).bundledVersion, "3.1");
  EXPECT_EQ(audio_driver_bundle(env, std::nullopt).bundledVersion, std::nullopt);

  // A first candidate with both files but no VERSION: the later one is not looked at.
  const fs::path first = dir.path() / "env";
  write(first / "tolvera_audio.inf", "");
  write(first / "tolvera_audio.sys", "");
  env.set("TOLVERA_DRIVER_DIR", first.string());
  EXPECT_EQ(audio_driver_bundle(env, exe).bundledVersion, std::nullopt);
  write(first / "VERSION", "7");
  EXPECT_EQ(audio_driver_bundle(env, exe).bundledVersion, "7.0");
  // One file only does not make a bundle.
  fs::remove(first / "tolvera_audio.sys");
  EXPECT_EQ(audio_driver_bundle(env, exe).bundledVersion, "3.1");
}

TEST(DriverCli, Modes) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
    std::string out;
    std::string err;
  };
  const std::string no_driver = "driver Tolvera Audio não compilado (feature tolvera-driver)\n";
  auto tone = [](const char* hz) {
    return fmt::format("tom de {} Hz por 10 s no Tolvera Microphone\n", hz);
  };
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"app"}, std::nullopt, "", ""},
      {{"app", "--install-driver", "--driver-status"}, 25, "unsupported V-VA06\n", ""},
      {{"app", "--uninstall-driver"}, 25, "unsupported V-VA06\n", ""},
      {{"app", "--driver-tone"}, 1, tone("1000"), no_driver},
      {{"app", "--driver-tone", "440"}, 1, tone("440"), no_driver},
      {{"app", "--driver-tone", "440.5"}, 1, tone("440.5"), no_driver},
      {{"app", "--driver-tone", "2.5e3"}, 1, tone("2500"), no_driver},
      {{"app", "--driver-tone", "20000"}, 1, tone("20000"), no_driver},
      {{"app", "--driver-tone", "20"}, 1, tone("20"), no_driver},
      {{"app", "--driver-tone", "19.9"}, 1, tone("1000"), no_driver},
      {{"app", "--driver-tone", "20000.5"}, 1, tone("1000"), no_driver},
      {{"app", "--driver-tone", "abc"}, 1, tone("1000"), no_driver},
      {{"app", "--driver-tone", "NaN"}, 1, tone("1000"), no_driver},
      {{"app", "--Driver-Tone"}, std::nullopt, "", ""},
  };
  platform::fake::FakeEnvironment env;
  for (const auto& c : cases) {
    CliOutput output;
    EXPECT_EQ(driver_cli_run(c.args, env, std::nullopt, output), c.code) << c.args.size();
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, c.err);
  }
}

TEST(DriverCli, StatusIsSortedJsonWithNoBundle) {
  platform::fake::FakeEnvironment env;
  CliOutput output;
  EXPECT_EQ(driver_cli_run({"app", "--driver-status"}, env, std::nullopt, output), 1);
  EXPECT_EQ(output.out, fmt::format(R"({{
  "arch": "{}",
  "bundledVersion": null,
  "compatible": false,
  "installed": false,
  "latencyMs": null,
  "micInUse": false,
  "micUnderruns": null,
  "needsApproval": false,
  "speakerInUse": false,
  "supported": false,
  "updateAvailable": false,
  "version": null
}}
)",
                                    camera_arch()));
}

TEST(DriverAndCableFailures, TextsJoinReasonAndCode) {
  EXPECT_EQ(driver_failure_text(install_driver_blocking()), "unsupported\x1fV-VA06");
  const char* cable[] = {"download\x1fV-VB01", "denied\x1fV-VB02",    "failed\x1fV-VB03",
                         "restart\x1fV-VB04",  "cancelled\x1fV-VB05", "unsupported\x1fV-VB06"};
  for (uint8_t k = 0; k < 6; ++k) EXPECT_EQ(cable_failure_text(k), cable[k]);
}

// ---- Labels ----

TEST(CableLabels, RelabelName) {
  struct Case {
    bool playback;
    const char* description;
    const char* interface_name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {true, "cable input", "vb-audio virtual cable", "Tolvera Phone"},
      {false, " CABLE Output ", "VB-Audio Virtual Cable ", "Tolvera Microfone"},
      {false, "CABLE Input", "VB-Audio Virtual Cable", std::nullopt},
      {true, "CABLE Output", "VB-Audio Virtual Cable", std::nullopt},
      {true, "CABLE Input", "VB-Audio VoiceMeeter", std::nullopt},
      {true, "Tolvera Phone", "VB-Audio Virtual Cable", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cable_relabel_name(c.playback, c.description, c.interface_name), c.want)
        << c.description;
  EXPECT_EQ(strip_cable_suffix("CABLE Output (vb-audio virtual cable)"), "CABLE Output");
}

TEST(CableLabels, ScanTakesCableEndpointsSinksFirst) {
  using platform::SoundEndpoint;
  const std::vector<SoundEndpoint> endpoints = {
      {false, "out", "CABLE Output (VB-Audio Virtual Cable)", "", false, 7},
      {true, "spk", "Speakers (USB)", "", false, 1},
      {false, "cable.monitor", "Monitor of CABLE Input (VB-Audio Virtual Cable)", "", true, 3},
      {true, "cable", "CABLE Input (VB-Audio Virtual Cable)", "", false, 3},
      {true, "tolvera_phone", "Tolvera Phone", "Tolvera Virtual Cable", false, 9},
      {false, "other", "Line", "VB-Audio Virtual Cable", false, 4},
  };
  const auto found = scan_cable_endpoints(endpoints);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].description, "CABLE Input");
  EXPECT_EQ(found[0].interface_name, "VB-Audio Virtual Cable");
  EXPECT_EQ(found[0].owner_module, 3u);
  EXPECT_EQ(found[1].description, "Tolvera Phone");
  EXPECT_EQ(found[1].interface_name, "Tolvera Virtual Cable");
  EXPECT_EQ(found[2].description, "CABLE Output");
  EXPECT_FALSE(found[2].playback);
  EXPECT_EQ(found[3].description, "Line");
}

// Scripted endpoints, recording loads and unloads.
class FakeModules final : public platform::SoundModules {
 public:
  std::vector<platform::SoundEndpoint> list;
  std::vector<std::string> calls;
  std::expected<platform::SoundServerInfo, std::string> server() override {
    return platform::SoundServerInfo{};
  }
  std::expected<std::vector<platform::SoundModule>, std::string> modules() override {
    return std::vector<platform::SoundModule>{};
  }
  std::expected<std::vector<platform::SoundEndpoint>, std::string> endpoints() override {
    calls.push_back("scan");
    return list;
  }
  std::expected<uint32_t, std::string> load(std::string_view module, std::string_view) override {
    calls.push_back(std::string(module));
    return 1;
  }
  std::expected<void, std::string> unload(uint32_t index) override {
    calls.push_back(fmt::format("unload {}", index));
    return {};
  }
};

class LabelRun : public ::testing::Test {
 protected:
  int run(std::vector<std::string> args) {
    output_ = {};
    return label_cable_run(args, system_, output_);
  }
  test::TempDir dir_;
  FakeModules modules_;
  platform::fake::FakeAudioHost host_;
  DeviceMemory memory_;
  platform::fake::ManualClock clock_;
  CableSystem system_{modules_, {host_, memory_}, {dir_.path(), "/etc/pulse/default.pa"}, clock_};
  CliOutput output_;
};

TEST_F(LabelRun, NoCableIsNotFound) {
  EXPECT_EQ(run({"app", "--label-cable", "--dry-run"}), 30);
  EXPECT_EQ(output_.out, "NotFound\n");
  EXPECT_TRUE(clock_.sleeps().empty()) << "a dry run does not wait";

  EXPECT_EQ(run({"app", "--label-cable"}), 30);
  EXPECT_EQ(output_.out, "NotFound\n");
  // Rescans every 500 ms and gives up once more than 3 s have passed.
  EXPECT_EQ(clock_.sleeps().size(), 7u);
  for (auto d : clock_.sleeps()) EXPECT_EQ(d, 500ms);
}

TEST_F(LabelRun, DryRunPrintsThePlanAndChangesNothing) {
  modules_.list = {{true, "cable", "CABLE Input (VB-Audio Virtual Cable)", "", false, 3},
                   {false, "out", "CABLE Output (VB-Audio Virtual Cable)", "", false, 4}};
  EXPECT_EQ(run({"app", "--label-cable", "--dry-run"}), 0);
  EXPECT_EQ(output_.out,
            "playback \"CABLE Input\" (VB-Audio Virtual Cable) -> Tolvera Phone\n"
            "capture \"CABLE Output\" (VB-Audio Virtual Cable) -> Tolvera Microfone\n"
            "Ok\n");
  EXPECT_EQ(modules_.calls, std::vector<std::string>{"scan"});
}

TEST_F(LabelRun, OwnCableNeedsNothing) {
  modules_.list = {
      {true, "tolvera_phone", "Tolvera Phone", "Tolvera Virtual Cable", false, 3},
      {false, "tolvera_microfone", "Tolvera Microfone", "Tolvera Virtual Cable", false, 4}};
  EXPECT_EQ(run({"app", "--label-cable"}), 0);
  EXPECT_EQ(output_.out,
            "playback \"Tolvera Phone\" (Tolvera Virtual Cable) -> -\n"
            "capture \"Tolvera Microfone\" (Tolvera Virtual Cable) -> -\n"
            "Ok\n");
  EXPECT_EQ(modules_.calls, std::vector<std::string>{"scan"});
}

TEST_F(LabelRun, OnlyPlaybackWaitsAboutTenSecondsThenRecreates) {
  modules_.list = {{true, "cable", "CABLE Input (VB-Audio Virtual Cable)", "", false, 3}};
  EXPECT_EQ(run({"app", "--label-cable"}), 0) << output_.out;
  EXPECT_EQ(clock_.sleeps().size(), 20u);
  // The old cable's module goes, then the product's own is made.
  const std::vector<std::string> tail(modules_.calls.end() - 4, modules_.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"unload 3", "scan", "module-null-sink",
                                            "module-remap-source"}));
}

TEST_F(LabelRun, EndpointNotMadeByAModuleFails) {
  modules_.list = {
      {true, "cable", "CABLE Input (VB-Audio Virtual Cable)", "", false, platform::kNoSoundModule},
      {false, "out", "CABLE Output (VB-Audio Virtual Cable)", "", false, 4}};
  EXPECT_EQ(run({"app", "--label-cable"}), 32);
  EXPECT_TRUE(output_.out.ends_with("Failed\n")) << output_.out;
  for (const auto& call : modules_.calls) EXPECT_EQ(call, "scan");
}

// ---- Install on a private sound server ----

class CableInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon_.running()) GTEST_SKIP() << daemon_.error();
    modules_ = platform::make_pulse_sound_modules({.server = daemon_.server()});
    host_ = platform::make_pulse_audio_host({.server = daemon_.server()});
    system_ = std::make_unique<CableSystem>(
        CableSystem{*modules_, {*host_, memory_}, {dir_.path(), daemon_.script()}, clock_});
  }
  AudioDevices audio() { return {*host_, memory_}; }
  size_t module_count() {
    auto modules = modules_->modules();
    return modules ? modules->size() : 0;
  }

  test::PulseDaemon daemon_{{.cable = false}};
  test::TempDir dir_;
  std::shared_ptr<platform::SoundModules> modules_;
  std::shared_ptr<platform::AudioHost> host_;
  DeviceMemory memory_;
  platform::fake::ManualClock clock_;
  std::unique_ptr<CableSystem> system_;
};

TEST_F(CableInstall, InstallMakesTheMicrophoneReady) {
  const DriverStatus driver = audio_driver_bundle(platform::fake::FakeEnvironment{}, std::nullopt);
  auto status = nlohmann::json::parse(virtual_audio_status_blocking(audio(), driver));
  EXPECT_EQ(status["driver"], false);
  EXPECT_EQ(status["micReady"], false);
  EXPECT_EQ(status["micLabel"], "Tolvera Microfone");
  const auto text = virtual_audio_status_blocking(audio(), driver);
  EXPECT_LT(text.find("\"driver\""), text.find("\"driverInfo\""));
  EXPECT_LT(text.find("\"micLabel\""), text.find("\"micReady\""));
  EXPECT_LT(text.find("\"micReady\""), text.find("\"platform\""));
  EXPECT_FALSE(vbcable_present(audio()));

  EXPECT_EQ(vbcable_install_run(*system_), kCableOk);
  EXPECT_TRUE(vbcable_present(audio()));
  status = nlohmann::json::parse(virtual_audio_status_blocking(audio(), driver));
  EXPECT_EQ(status["micReady"], true);
  EXPECT_EQ(status["micLabel"], "Tolvera Microfone");
  EXPECT_TRUE(fs::exists(pulse_user_script(system_->place)));

  // A second install finds the cable and starts nothing.
  const size_t modules = module_count();
  CliOutput output;
  EXPECT_EQ(install_virtual_mic_run(*system_, output), 0);
  EXPECT_EQ(output.out, "ok\n");
  EXPECT_EQ(module_count(), modules);

  ASSERT_TRUE(vbcable_uninstall_run(*system_));
  EXPECT_FALSE(vbcable_present(audio()));
  EXPECT_FALSE(fs::exists(pulse_user_script(system_->place)));
}

TEST_F(CableInstall, LabelRecreatesACableUnderTheOriginalNames) {
  ASSERT_TRUE(daemon_.pactl({"load-module", "module-null-sink", "sink_name=cable",
                             "sink_properties=\"device.description='CABLE Input (VB-Audio Virtual "
                             "Cable)'\""}));
  ASSERT_TRUE(daemon_.pactl({"load-module", "module-remap-source", "master=cable.monitor",
                             "source_name=cable_out",
                             "source_properties=\"device.description='CABLE Output (VB-Audio "
                             "Virtual Cable)'\""}));
  CliOutput output;
  EXPECT_EQ(label_cable_run({"app", "--label-cable"}, *system_, output), 0) << output.out;
  auto endpoints = modules_->endpoints();
  ASSERT_TRUE(endpoints);
  const auto found = scan_cable_endpoints(*endpoints);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].description, "Tolvera Phone");
  EXPECT_EQ(found[1].description, "Tolvera Microfone");

  output = {};
  EXPECT_EQ(label_cable_run({"app", "--label-cable", "--dry-run"}, *system_, output), 0);
  EXPECT_EQ(output.out,
            "playback \"Tolvera Phone\" (Tolvera Virtual Cable) -> -\n"
            "capture \"Tolvera Microfone\" (Tolvera Virtual Cable) -> -\n"
            "Ok\n");
}

// Only the playback end: no calling program can record it, so the install makes the other.
TEST_F(CableInstall, AHalfCableIsCompleted) {
  const auto sink = cable_module_loads()[0];
  ASSERT_TRUE(daemon_.pactl({"load-module", sink.module, sink.argument}));
  EXPECT_FALSE(vbcable_present(audio()));
  CliOutput output;
  EXPECT_EQ(install_virtual_mic_run(*system_, output), 0);
  EXPECT_EQ(output.out, "ok\n");
  auto endpoints = modules_->endpoints();
  ASSERT_TRUE(endpoints);
  const CableEnds ends = find_cable_ends(*endpoints);
  EXPECT_TRUE(ends.sink && ends.source);
  EXPECT_TRUE(vbcable_present(audio()));
}

// The same where the server refuses to make the missing end: a failure, never "ok".
TEST(CableInstallRefused, AHalfCableThatCannotBeCompletedFails) {
  test::PulseDaemon daemon({.cable = false, .module_loading = false});
  if (!daemon.running()) GTEST_SKIP() << daemon.error();
  test::TempDir dir;
  const auto sink = cable_module_loads()[0];
  const fs::path script = dir.path() / "half.pa";
  std::ofstream(script) << ".include " << daemon.script().string() << "\nload-module "
                        << sink.module << " " << sink.argument << "\n";
  daemon.kill();
  ASSERT_TRUE(daemon.start(script)) << daemon.error();
  auto modules = platform::make_pulse_sound_modules({.server = daemon.server()});
  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  platform::fake::ManualClock clock;
  CableSystem system{*modules, {*host, memory}, {dir.path(), daemon.script()}, clock};
  test::LogCapture log;
  CliOutput output;
  EXPECT_EQ(install_virtual_mic_run(system, output), 12);
  EXPECT_EQ(output.out, "failed V-VB03\n");
  EXPECT_TRUE(log.contains("refused module-remap-source"));
}

TEST(CableInstallPresent, ACableUnderTheOriginalNamesIsEnough) {
  test::PulseDaemon daemon;  // with "CABLE Input" and "CABLE Output (VB-Audio Virtual Cable)"
  if (!daemon.running()) GTEST_SKIP() << daemon.error();
  test::TempDir dir;
  auto modules = platform::make_pulse_sound_modules({.server = daemon.server()});
  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  platform::fake::ManualClock clock;
  CableSystem system{*modules, {*host, memory}, {dir.path(), daemon.script()}, clock};
  EXPECT_EQ(vbcable_install_run(system), kCableOk);
  auto endpoints = modules->endpoints();
  ASSERT_TRUE(endpoints);
  EXPECT_FALSE(find_cable_ends(*endpoints).sink) << "nothing is started";
  EXPECT_FALSE(fs::exists(pulse_user_script(system.place)));
}

TEST(CableInstallRefused, FailedWithTheServersTextAndNothingLeft) {
  test::PulseDaemon daemon({.cable = false, .module_loading = false});
  if (!daemon.running()) GTEST_SKIP() << daemon.error();
  test::TempDir dir;
  auto modules = platform::make_pulse_sound_modules({.server = daemon.server()});
  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  platform::fake::ManualClock clock;
  CableSystem system{*modules, {*host, memory}, {dir.path(), daemon.script()}, clock};
  test::LogCapture log;
  CliOutput output;
  EXPECT_EQ(install_virtual_mic_run(system, output), 12);
  EXPECT_EQ(output.out, "failed V-VB03\n");
  EXPECT_TRUE(log.contains("[vbcable] install: the sound server refused module-null-sink"));
  EXPECT_TRUE(log.contains("Module initialization failed"));
  EXPECT_FALSE(vbcable_present({*host, memory}));
  EXPECT_FALSE(fs::exists(pulse_user_script(system.place)));
}

// A sink of another program holds the product's sink name: the install cannot make the
// product's own cable, and a cable under the original names beside it does not make one
// either. The failure takes back its own module load and its lines, and leaves the other
// program's sink, the user's own script and lines of an earlier install as they were.
TEST(CableInstallForeign, AFailedInstallTakesBackWhatItMade) {
  const std::vector<std::string> foreign_phone = {
      "load-module", "module-null-sink", "sink_name=tolvera_phone",
      "sink_properties=\"device.description='Outro Programa'\""};
  const std::vector<std::string> cable_input = {
      "load-module", "module-null-sink", "sink_name=cable",
      "sink_properties=\"device.description='CABLE Input (VB-Audio Virtual Cable)'\""};
  enum class Script { None, Users, EarlierInstall };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> loads;
    Script script;
  };
  const Case cases[] = {
      {"another program's sink", {foreign_phone}, Script::Users},
      {"and a cable's input", {foreign_phone, cable_input}, Script::None},
      {"lines of an earlier install", {foreign_phone}, Script::EarlierInstall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PulseDaemon daemon({.cable = false});
    if (!daemon.running()) GTEST_SKIP() << daemon.error();
    for (const auto& load : c.loads) ASSERT_TRUE(daemon.pactl(load));
    test::TempDir dir;
    auto modules = platform::make_pulse_sound_modules({.server = daemon.server()});
    auto host = platform::make_pulse_audio_host({.server = daemon.server()});
    DeviceMemory memory;
    platform::fake::ManualClock clock;
    CableSystem system{*modules, {*host, memory}, {dir.path(), daemon.script()}, clock};
    const fs::path script = pulse_user_script(system.place);
    if (c.script == Script::Users) write(script, "# mine\nload-module module-always-sink\n");
    if (c.script == Script::EarlierInstall) {
      ASSERT_TRUE(persist_cable(platform::SoundServerKind::PulseAudio, system.place));
    }
    const std::optional<std::string> script_before =
        c.script == Script::None ? std::nullopt : std::optional(test::read_text(script));
    auto before = modules->modules();
    ASSERT_TRUE(before);

    test::LogCapture log;
    CliOutput output;
    EXPECT_EQ(install_virtual_mic_run(system, output), 12);
    EXPECT_EQ(output.out, "failed V-VB03\n");
    EXPECT_TRUE(log.contains("belongs to another program (\"Outro Programa\")"));
    EXPECT_FALSE(log.contains("Microfone\" ready"));

    auto after = modules->modules();
    ASSERT_TRUE(after);
    auto indices = [](const std::vector<platform::SoundModule>& list) {
      std::vector<uint32_t> out;
      for (const auto& m : list) out.push_back(m.index);
      return out;
    };
    EXPECT_EQ(indices(*after), indices(*before));
    auto endpoints = modules->endpoints();
    ASSERT_TRUE(endpoints);
    const CableEnds ends = find_cable_ends(*endpoints);
    EXPECT_FALSE(ends.source);
    ASSERT_TRUE(ends.sink);
    EXPECT_EQ(ends.sink->description, "Outro Programa");
    if (script_before) {
      EXPECT_EQ(test::read_text(script), *script_before);
    } else {
      EXPECT_FALSE(fs::exists(script));
    }
  }
}

// A calling program records the cable's capture end with the server's own tool: it hears
// what the product plays into the playback end, at the same level.
TEST_F(CableInstall, CallingProgramRecordsWhatIsPlayed) {
  ASSERT_EQ(vbcable_install_run(*system_), kCableOk);
  auto phone = find_audio_device(audio(), "Tolvera Phone", platform::AudioDirection::Output);
  ASSERT_TRUE(phone) << phone.error();
  constexpr double kAmplitude = 0.5;
  std::atomic<double> phase{0};
  auto stream = (*phone)->build_output_stream(
      {48000, 2, platform::SampleFormat::F32},
      [&phase](platform::OutputBuffer out) {
        double p = phase.load();
        for (size_t i = 0; i + 1 < out.f32.size(); i += 2) {
          out.f32[i] = out.f32[i + 1] = static_cast<float>(kAmplitude * std::sin(p));
          p += 2 * std::numbers::pi * 1000 / 48000;
        }
        phase.store(std::fmod(p, 2 * std::numbers::pi));
      },
      [](const platform::StreamError&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());

  const double played = kAmplitude * 32767 / std::sqrt(2.0);
  double heard = 0;
  // A late start or a dropped period on a busy machine: the median 20 ms block decides, and
  // a recording without enough tone in it is taken again.
  for (int attempt = 0; attempt < 5 && std::fabs(20 * std::log10(heard / played)) > 1; ++attempt) {
    auto r = test::run_program(
        "/usr/bin/timeout",
        {"1.5", "/usr/bin/parec", "--server=" + daemon_.server(), "--device=tolvera_microfone",
         "--raw", "--format=s16le", "--rate=48000", "--channels=1"});
    ASSERT_TRUE(r.exited);
    std::vector<int16_t> samples(r.out.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), r.out.data(), samples.size() * 2);
    std::vector<double> blocks;
    for (size_t at = 0; at + 960 <= samples.size(); at += 960) {
      double sum = 0;
      for (size_t i = at; i < at + 960; ++i) sum += double(samples[i]) * samples[i];
      blocks.push_back(std::sqrt(sum / 960));
    }
    if (blocks.size() < 10) continue;
    std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
    heard = blocks[blocks.size() / 2];
  }
  EXPECT_NEAR(20 * std::log10(heard / played), 0.0, 1.0) << heard << " vs " << played;
}

// ---- The executable's modes ----

TEST_F(CableInstall, ExecutableModesOnTheSessionsServer) {
  test::ExecOptions opts;
  opts.env = {{"PULSE_SERVER", daemon_.server()},
              {"XDG_CONFIG_HOME", dir_.path().string()},
              {"HOME", dir_.path().string()}};
  const std::string exe = test::product_executable();

  auto r = test::run_program(exe, {"--label-cable", "--dry-run"}, opts);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 30);
  EXPECT_EQ(r.out, "NotFound\n");

  r = test::run_program(exe, {"--install-virtual-mic"}, opts);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_TRUE(vbcable_present(audio()));
  // The user's own script, which includes the system one.
  EXPECT_TRUE(fs::exists(dir_.path() / "pulse" / "default.pa"));

  r = test::run_program(exe, {"--install-driver", "--driver-status"}, opts);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 25);
  EXPECT_EQ(r.out, "unsupported V-VA06\n");

  r = test::run_program(exe, {"--driver-tone", "440"}, opts);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "tom de 440 Hz por 10 s no Tolvera Microphone\n");
  EXPECT_EQ(r.err, "driver Tolvera Audio não compilado (feature tolvera-driver)\n");
}

}  // namespace
}  // namespace tolvera
