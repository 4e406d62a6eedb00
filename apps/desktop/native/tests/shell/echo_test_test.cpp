// The echo test: the rise and its verdict as a table over captured levels, the sweep, and a
// private sound server with and without an acoustic loop from the output to the microphone.
#include "shell/echo_test.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/linux/backends.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/pulse_daemon.hpp"

namespace tolvera {
namespace {

using platform::AudioDirection;

// `quiet_s` of a sine at `quiet` amplitude then `loud_s` at `loud`, at 16 kHz; the mark
// where the loud part begins.
std::vector<int16_t> capture_of(double quiet_s, double quiet, double loud_s, double loud) {
  std::vector<int16_t> out;
  const auto q = static_cast<size_t>(quiet_s * 16000);
  const auto l = static_cast<size_t>(loud_s * 16000);
  for (size_t i = 0; i < q + l; ++i)
    out.push_back(static_cast<int16_t>(
        std::lround((i < q ? quiet : loud) * std::sin(static_cast<double>(i) * 0.25))));
  return out;
}

TEST(EchoTest, RiseAndVerdict) {
  struct Case {
    const char* what;
    double gain_db;
    std::string verdict;
  };
  // Rounded samples land within 0.01 dB of the gain; the thresholds themselves are exact below.
  for (const Case& c : {Case{"6.05 dB up", 6.05, "some"}, Case{"15.05 dB up", 15.05, "strong"},
                        Case{"5.95 dB up", 5.95, "none"}, Case{"14.95 dB up", 14.95, "some"}}) {
    const double quiet = 1000.0;
    const double loud = quiet * std::pow(10.0, c.gain_db / 20.0);
    const auto captured = capture_of(0.6, quiet, 1.6, loud);
    const float rise = echo_rise_db(captured, 9600, 16000);
    EXPECT_NEAR(rise, c.gain_db, 0.01) << c.what;
    EXPECT_EQ(echo_verdict(rise), c.verdict) << c.what;
  }
  EXPECT_EQ(echo_verdict(6.0f), "some");
  EXPECT_EQ(echo_verdict(15.0f), "strong");
  EXPECT_EQ(echo_verdict(5.99f), "none");

  // Silence throughout: no rise, never a negative one.
  const std::vector<int16_t> silence(32000, 0);
  EXPECT_EQ(echo_rise_db(silence, 9600, 16000), 0.0f);
  // Quieter afterwards: 0, not below.
  EXPECT_EQ(echo_rise_db(capture_of(0.6, 1000, 1.0, 100), 9600, 16000), 0.0f);
  // A quiet period of 0.1 s or less counts as -180 dB.
  EXPECT_NEAR(echo_rise_db(capture_of(0.1, 1000, 1.0, 1000), 1600, 16000),
              180.0f + echo_level_db(capture_of(0, 0, 1.0, 1000)), 0.01f);
  EXPECT_EQ(echo_level_db({}), -180.0f);
}

TEST(EchoTest, TheSweep) {
  const auto sweep = echo_sweep();
  ASSERT_EQ(sweep.size(), 19200u);
  EXPECT_EQ(sweep[0], 0);
  int peak = 0;
  for (int16_t x : sweep) peak = std::max(peak, std::abs(int{x}));
  EXPECT_LE(peak, 4634);
  EXPECT_GT(peak, 4500);
}

TEST(EchoTest, AnUnsupportedMicrophoneFailsBeforeAnythingPlays) {
  platform::fake::FakeAudioHost host;
  host.add_endpoint(AudioDirection::Input,
                    {.id = "m",
                     .name = "Mic",
                     .config = platform::StreamConfig{48000, 2, platform::SampleFormat::I32}});
  host.add_endpoint(AudioDirection::Output, {.id = "s", .name = "Speakers"});
  host.set_default(AudioDirection::Input, "m");
  host.set_default(AudioDirection::Output, "s");
  DeviceMemory memory;
  platform::fake::ManualClock clock;
  auto r = mic_test_echo_blocking({host, memory}, clock, "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "formato não suportado: I32");
  EXPECT_TRUE(host.streams().empty());
  EXPECT_EQ(mic_test_echo_blocking({host, memory}, clock, "", "Nothing").error(),
            "saída: nenhum dispositivo de saída parecido com \"Nothing\"");
}

// ---- Against a private sound server ----

TEST(EchoTestPulse, StrongWithAnAcousticLoopNoneWithout) {
  test::PulseDaemon daemon;
  if (!daemon.running()) GTEST_SKIP() << "no private sound server: " << daemon.error();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"load-module", "module-null-sink", "sink_name=room", "rate=48000",
                                 "channels=1", "sink_properties=device.description=Room"},
        std::vector<std::string>{"load-module", "module-remap-source", "master=room.monitor",
                                 "source_name=roommic", "rate=48000", "channels=1",
                                 "source_properties=device.description=Earpiece"}}) {
    auto done = daemon.pactl(args);
    ASSERT_TRUE(done) << done.error();
  }
  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  auto clock = platform::make_system_clock();

  auto loop = mic_test_echo_blocking({*host, memory}, *clock, "Earpiece", "Room");
  ASSERT_TRUE(loop) << loop.error();
  EXPECT_EQ(loop->output, "Room");
  EXPECT_EQ(loop->verdict, "strong") << loop->riseDb;
  EXPECT_EQ(write_echo_test_result(*loop).substr(0, 25), R"({"output":"Room","riseDb")");

  // The daemon's own microphone hears nothing of what the room plays.
  auto apart = mic_test_echo_blocking({*host, memory}, *clock, "Microphone", "Room");
  ASSERT_TRUE(apart) << apart.error();
  EXPECT_EQ(apart->verdict, "none");
  EXPECT_GE(apart->riseDb, 0.0f);
}

}  // namespace
}  // namespace tolvera
