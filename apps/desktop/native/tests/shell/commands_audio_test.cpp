// The device check, device list and input probe: warnings as tables over scripted devices,
// the probe on a private sound server through the virtual microphone.
#include "shell/commands_audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>

#include "platform/linux/backends.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::AudioDirection;
using platform::fake::FakeAudioHost;
using platform::fake::FakeEndpointSpec;
constexpr auto In = AudioDirection::Input;
constexpr auto Out = AudioDirection::Output;

// A missing end of the virtual microphone, named as the cable names it here.
const std::string kNoCable = "warn.cable\x1fTolvera Phone";
const std::string kNoCableMic = "warn.cable\x1fTolvera Microfone";

struct Device {
  AudioDirection direction;
  std::string name;
  bool is_default = false;
};

TEST(CheckDevices, WarningsInKeyOrder) {
  struct Case {
    const char* what;
    std::vector<Device> devices;
    std::vector<std::string> want;
  };
  const std::vector<Device> healthy = {{In, "Microfone (USB)", true},
                                       {In, "Tolvera Microfone"},
                                       {Out, "Speakers", true},
                                       {Out, "Tolvera Phone"}};
  const Case cases[] = {
      {"healthy", healthy, {}},
      {"the cable's source is the only microphone",
       {{In, "Tolvera Microfone", true}, {Out, "Speakers", true}, {Out, "Tolvera Phone"}},
       {"warn.micIsCable\x1fTolvera Microfone"}},
      {"no cable", {{In, "Microfone (USB)", true}, {Out, "Speakers", true}}, {kNoCable}},
      {"only the cable's playback end",
       {{In, "Microfone (USB)", true}, {Out, "Speakers", true}, {Out, "Tolvera Phone"}},
       {kNoCableMic}},
      {"a cable under the original names",
       {{In, "Mic", true},
        {In, "CABLE Output (VB-Audio Virtual Cable)"},
        {Out, "Speakers", true},
        {Out, "CABLE Input (VB-Audio Virtual Cable)"}},
       {}},
      {"no input, the cable is the only output",
       {{Out, "Tolvera Phone", true}},
       {"warn.mic\x1fnenhum dispositivo de entrada no sistema", kNoCableMic,
        "warn.phonesIsCable\x1fTolvera Phone"}},
      {"nothing at all",
       {},
       {"warn.mic\x1fnenhum dispositivo de entrada no sistema", kNoCable,
        "warn.phones\x1fnenhum dispositivo de saída no sistema"}},
  };
  const Settings settings;
  for (const auto& c : cases) {
    FakeAudioHost host;
    DeviceMemory memory;
    int n = 0;
    for (const auto& d : c.devices) {
      const std::string id = std::to_string(n++);
      host.add_endpoint(d.direction, FakeEndpointSpec{.id = id, .name = d.name});
      if (d.is_default) host.set_default(d.direction, id);
    }
    EXPECT_EQ(check_devices_blocking({host, memory}, settings), c.want) << c.what;
  }
}

TEST(CheckDevices, PushToTalkWithoutKeys) {
  struct Case {
    const char* activation;
    std::vector<std::string> keys;
    bool warned;
  };
  const Case cases[] = {
      {"ptt", {}, true},
      {"ptt", {"F9"}, false},
      {"always", {}, false},
      {"PTT", {}, false},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    DeviceMemory memory;
    host.add_endpoint(In, {.id = "m", .name = "Mic"});
    host.add_endpoint(In, {.id = "v", .name = "Tolvera Microfone"});
    host.add_endpoint(Out, {.id = "s", .name = "Speakers"});
    host.add_endpoint(Out, {.id = "c", .name = "Tolvera Phone"});
    host.set_default(In, "m");
    host.set_default(Out, "s");
    Settings settings;
    settings.activation = c.activation;
    settings.pttKeys = c.keys;
    const auto warnings = check_devices_blocking({host, memory}, settings);
    EXPECT_EQ(warnings, c.warned ? std::vector<std::string>{"warn.pttNoKeys\x1f"}
                                 : std::vector<std::string>{})
        << c.activation;
  }
}

TEST(ListDevices, KeysInOrderAndNamesAlwaysText) {
  FakeAudioHost host;
  DeviceMemory memory;
  host.add_endpoint(Out, {.id = "c", .name = "Tolvera Phone"});
  const std::string text = device_report_to_json_text(build_device_report({host, memory}), 0);
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"inputs", "outputs", "loopbackSupported", "host",
                                            "defaultInput", "defaultOutput", "systemMic",
                                            "systemPhones"}));
  EXPECT_EQ(j["defaultInput"], "");
  EXPECT_EQ(j["outputs"][0].dump(), R"({"name":"Tolvera Phone","isDefault":false,"isCable":true})");
}

// ---- The probe through the virtual microphone ----

class ProbeOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon_.running()) GTEST_SKIP() << daemon_.error();
    modules_ = platform::make_pulse_sound_modules({.server = daemon_.server()});
    host_ = platform::make_pulse_audio_host({.server = daemon_.server()});
    auto made = create_cable(*modules_);
    ASSERT_TRUE(made) << made.error();
  }
  AudioDevices audio() { return {*host_, memory_}; }

  test::PulseDaemon daemon_{{.cable = false}};
  std::shared_ptr<platform::SoundModules> modules_;
  std::shared_ptr<platform::AudioHost> host_;
  DeviceMemory memory_;
  std::shared_ptr<platform::Clock> clock_ = platform::make_system_clock();
};

TEST_F(ProbeOnServer, LevelsAndLookup) {
  auto missing = probe_input_blocking(audio(), "zzz", *clock_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "nenhum dispositivo de entrada parecido com \"zzz\"");

  auto silent = probe_input_blocking(audio(), "", *clock_);
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_LT(*silent, 1.0f);

  // A full-scale sine played into the cable's playback end.
  auto phone = find_audio_device(audio(), "Tolvera Phone", Out);
  ASSERT_TRUE(phone) << phone.error();
  std::atomic<double> phase{0};
  auto stream = (*phone)->build_output_stream(
      {48000, 2, platform::SampleFormat::F32},
      [&phase](platform::OutputBuffer out) {
        double p = phase.load();
        for (size_t i = 0; i + 1 < out.f32.size(); i += 2) {
          out.f32[i] = out.f32[i + 1] = static_cast<float>(std::sin(p));
          p += 2 * std::numbers::pi * 1000 / 48000;
        }
        phase.store(std::fmod(p, 2 * std::numbers::pi));
      },
      [](const platform::StreamError&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  // The stream may start late on a busy machine: probe until the tone is heard.
  float level = 0;
  for (int attempt = 0; attempt < 10 && level < 20000; ++attempt) {
    auto probed = probe_input_blocking(audio(), "Tolvera Microfone", *clock_);
    ASSERT_TRUE(probed) << probed.error();
    level = *probed;
  }
  EXPECT_NEAR(level, 23170.0f, 23170.0f * 0.03f);
}

}  // namespace
}  // namespace tolvera
