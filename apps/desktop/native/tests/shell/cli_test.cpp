// The entry: dispatch order of the command-line modes, the device report's printed form, and
// the real executable printing it.
#include "shell/cli.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_info.hpp"
#include "platform_fake/fake_services.hpp"
#include "support/child_process.hpp"

namespace tolvera {
namespace {

struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::string> camera_args;

  CliModes modes() {
    CliModes m;
    m.device_report = [this] {
      calls.push_back("report");
      return DeviceReport{};
    };
    m.camera = [this](const std::vector<std::string>& args) -> std::optional<int> {
      calls.push_back("camera");
      camera_args = args;
      for (const auto& a : args)
        if (a == "--install-camera" || a == "--camera-status") return 11;
      return std::nullopt;
    };
    m.label_cable = [this](const std::vector<std::string>&) {
      calls.push_back("label");
      return 12;
    };
    m.install_virtual_mic = [this] {
      calls.push_back("mic");
      return 13;
    };
    m.driver = [this](const std::vector<std::string>& args) -> std::optional<int> {
      calls.push_back("driver");
      for (const auto& a : args)
        if (a == "--driver-status") return 14;
      return std::nullopt;
    };
    return m;
  }
};

TEST(CliDispatch, FirstApplicableModeDecides) {
  struct Case {
    std::vector<std::string> args;
    CliDecision::Kind kind;
    int code;
    std::vector<std::string> calls;
  };
  using K = CliDecision::Kind;
  const Case cases[] = {
      {{"app", "--install-camera", "--list-devices"}, K::ListDevices, 0, {"report"}},
      {{"app", "--install-camera", "--install-virtual-mic"}, K::Exit, 11, {"camera"}},
      {{"app", "--label-cable", "--camera-status"}, K::Exit, 11, {"camera"}},
      {{"app", "--driver-status", "--label-cable", "--dry-run"}, K::Exit, 12, {"camera", "label"}},
      {{"app", "--driver-status", "--install-virtual-mic"}, K::Exit, 13, {"camera", "mic"}},
      {{"app", "--driver-status"}, K::Exit, 14, {"camera", "driver"}},
      {{"app"}, K::RunApp, 0, {"camera", "driver"}},
      {{"app", "tolvera://auth/callback#access_token=a"}, K::RunApp, 0, {"camera", "driver"}},
      {{"app", "--at-login"}, K::RunApp, 0, {"camera", "driver"}},
      // A switch that is almost a mode's is no mode, and no start either.
      {{"app", "--LIST-DEVICES", "--list-devices=1", "--Label-Cable"},
       K::Exit,
       2,
       {"camera", "driver"}},
      {{"app", "--list-devices\xff"}, K::Exit, 2, {"camera", "driver"}},
      {{"app", "\xc3\x28--install-virtual-mic"}, K::RunApp, 0, {"camera", "driver"}},
      {{"app", "--bogus", "-h"}, K::Exit, 0, {"camera", "driver"}},
      {{"app", "--version"}, K::Exit, 0, {"camera", "driver"}},
      {{"app", "--help", "--driver-status"}, K::Exit, 14, {"camera", "driver"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    CliDecision d = dispatch_command_line(c.args, rec.modes());
    EXPECT_EQ(d.kind, c.kind) << c.args[1 % c.args.size()];
    EXPECT_EQ(d.exit_code, c.code) << c.args[1 % c.args.size()];
    EXPECT_EQ(rec.calls, c.calls) << c.args[1 % c.args.size()];
  }
}

TEST(CliDispatch, InvalidTextIsPassedOnRepaired) {
  Recorder rec;
  auto d = dispatch_command_line({"app", "ok", "bad\xff"}, rec.modes());
  ASSERT_EQ(d.kind, CliDecision::Kind::RunApp);
  EXPECT_EQ(d.args, (std::vector<std::string>{"app", "ok", "bad\xEF\xBF\xBD"}));
  EXPECT_EQ(rec.camera_args, d.args);
}

TEST(ExitCodeChannel, OnlyADescriptorNumberNamesOne) {
  const std::pair<std::string, std::optional<int>> cases[] = {{"2", 2},
                                                              {"17", 17},
                                                              {"", std::nullopt},
                                                              {"-1", std::nullopt},
                                                              {"2x", std::nullopt},
                                                              {" 2", std::nullopt},
                                                              {"99999999999", std::nullopt}};
  for (const auto& [text, fd] : cases) {
    platform::fake::FakeEnvironment env;
    env.set(std::string(kExitCodeChannelVariable), text);
    EXPECT_EQ(exit_code_channel(env), fd) << text;
  }
  EXPECT_EQ(exit_code_channel(platform::fake::FakeEnvironment()), std::nullopt);
}

TEST(DeviceReportOutput, TwoSpaceIndentedInKeyOrder) {
  DeviceReport r;
  r.outputs = {{"Alto-falantes \"A\" \\ B", true, false}, {"CABLE Input", false, true}};
  r.loopbackSupported = true;
  r.host = "PulseAudio";
  r.defaultOutput = "Saída áudio";
  EXPECT_EQ(device_report_output(r),
            "{\n"
            "  \"inputs\": [],\n"
            "  \"outputs\": [\n"
            "    {\n"
            "      \"name\": \"Alto-falantes \\\"A\\\" \\\\ B\",\n"
            "      \"isDefault\": true,\n"
            "      \"isCable\": false\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"CABLE Input\",\n"
            "      \"isDefault\": false,\n"
            "      \"isCable\": true\n"
            "    }\n"
            "  ],\n"
            "  \"loopbackSupported\": true,\n"
            "  \"host\": \"PulseAudio\",\n"
            "  \"defaultInput\": \"\",\n"
            "  \"defaultOutput\": \"Saída áudio\",\n"
            "  \"systemMic\": \"\",\n"
            "  \"systemPhones\": \"\"\n"
            "}\n");
}

TEST(Executable, ListDevicesPrintsTheReportAndExitsZero) {
  auto r = test::run_program(test::product_executable(), {"--install-camera", "--list-devices"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("{\n  \"inputs\": ", 0), 0u) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n}\n")) << r.out;
  EXPECT_EQ(r.out.find("virtual camera"), std::string::npos);
}

TEST(Executable, ListDevicesWithoutStandardOutputStillExitsZero) {
  for (auto mode : {test::StdoutMode::Closed, test::StdoutMode::ClosedPipe}) {
    test::ExecOptions opts;
    opts.stdout_mode = mode;
    auto r = test::run_program(test::product_executable(), {"--list-devices"}, opts);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(Executable, HelpPrintsTheUsageAndAnUnknownSwitchIsRefusedWithIt) {
  auto help = test::run_program(test::product_executable(), {"--help"});
  ASSERT_TRUE(help.exited);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, cli_usage());
  auto unknown = test::run_program(test::product_executable(), {"--start-hidden"});
  ASSERT_TRUE(unknown.exited);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("unknown option: --start-hidden\n\nUsage: ", 0), 0u) << unknown.err;
  auto version = test::run_program(test::product_executable(), {"--version"});
  ASSERT_TRUE(version.exited);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, fmt::format("Tolvera Translate {}\n", kAppVersion));
}

}  // namespace
}  // namespace tolvera
