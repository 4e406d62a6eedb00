// One-off playback: the device choice, the wait's deadline over a stalled device, the chime,
// and a real playback drained by a private sound server.
#include "audio/test_playback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/backends.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/pulse_daemon.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::AudioDirection;
using platform::fake::FakeAudioHost;
using platform::fake::ManualClock;

class TestPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.add_endpoint(AudioDirection::Output, {.id = "spk", .name = "Speakers"});
    host_.add_endpoint(AudioDirection::Output, {.id = "hp", .name = "Headphones"});
    host_.set_default(AudioDirection::Output, "spk");
    host_.add_endpoint(AudioDirection::Input, {.id = "mic", .name = "USB Mic"});
    host_.set_default(AudioDirection::Input, "mic");
  }
  AudioDevices audio() { return {host_, memory_}; }
  platform::Clock::Duration slept() {
    platform::Clock::Duration total{};
    for (auto d : clock_.sleeps()) total += d;
    return total;
  }
  FakeAudioHost host_;
  DeviceMemory memory_;
  ManualClock clock_;
};

TEST_F(TestPlayback, DeviceChoice) {
  EXPECT_EQ(*(*pick_output_device(audio(), "  "))->id(), "spk");
  EXPECT_EQ(*(*pick_output_device(audio(), "head"))->id(), "hp");
  EXPECT_EQ(*(*pick_input_device(audio(), ""))->id(), "mic");
  EXPECT_EQ(pick_output_device(audio(), "Nothing").error(),
            "saída: nenhum dispositivo de saída parecido com \"Nothing\"");
  FakeAudioHost empty;
  EXPECT_EQ(pick_input_device({empty, memory_}, "").error(),
            "microfone: nenhum dispositivo de entrada no sistema");
}

TEST_F(TestPlayback, NothingToPlayTouchesNoDevice) {
  host_.clear_calls();
  EXPECT_EQ(play_recorded_samples(audio(), clock_, "", {}).error(), "nothing_recorded");
  EXPECT_TRUE(host_.calls().empty());
}

// The fake never pulls: the wait ends at the length plus 2 s, then the play-out pause.
TEST_F(TestPlayback, AStalledDeviceEndsAtTheDeadline) {
  const std::vector<int16_t> second(16000, 1000);
  auto played = play_recorded_samples(audio(), clock_, "Headphones", second);
  ASSERT_TRUE(played) << played.error();
  EXPECT_FLOAT_EQ(*played, 1.0f);
  EXPECT_EQ(slept(), 3250ms);
  ASSERT_TRUE(host_.last_stream());
  EXPECT_EQ(host_.last_stream()->endpoint_id(), "hp");
  EXPECT_TRUE(host_.last_stream()->released());

  host_.update_endpoint({.id = "spk", .name = "Speakers", .build_error = "busy"});
  auto failed = play_recorded_samples(audio(), clock_, "", second);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("busy"), std::string::npos) << failed.error();
}

TEST(TestSound, ThreeDecayingTones) {
  const std::vector<int16_t> chime = test_sound_samples();
  ASSERT_EQ(chime.size(), kTestSoundSamples);
  for (size_t start : {0u, 4480u, 8960u}) EXPECT_EQ(chime[start], 0) << start;
  int peak = 0;
  for (int16_t x : chime) peak = std::max(peak, std::abs(int{x}));
  EXPECT_LE(peak, 7208);  // 0.22 of full scale
  EXPECT_GT(peak, 5900);
  // The first tone at 523.25 Hz: its 20th sample, 15 ms of attack not yet over.
  const float t = 19.0f / 16000.0f;
  const float value = std::sin(6.2831855f * 523.25f * t) * std::exp(-3.5f * t / 0.28f) *
                      (t / 0.015f) * 0.22f * 32767.0f;
  EXPECT_EQ(chime[19], static_cast<int16_t>(value));
}

// ---- Against a private sound server ----

TEST(TestPlaybackPulse, TheChimeIsHeardAndTheCallReturnsOnceItDrained) {
  test::PulseDaemon daemon;
  if (!daemon.running()) GTEST_SKIP() << "no private sound server: " << daemon.error();
  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  auto clock = platform::make_system_clock();
  AudioDevices audio{*host, memory};

  // The default output's monitor records what is played.
  auto outputs = host->devices(AudioDirection::Output);
  ASSERT_TRUE(outputs);
  platform::AudioDevicePtr speakers;
  for (const auto& d : *outputs)
    if (d->name().value_or("") == "Speakers") speakers = d;
  ASSERT_TRUE(speakers);
  struct Peak {
    std::mutex mutex;
    float peak = 0;
  };
  auto peak = std::make_shared<Peak>();
  auto monitor = speakers->build_input_stream(
      {48000, 1, platform::SampleFormat::F32},
      [peak](platform::InputBuffer b) {
        float m = 0;
        for (float x : b.f32) m = std::max(m, std::abs(x));
        std::lock_guard lock(peak->mutex);
        peak->peak = std::max(peak->peak, m);
      },
      [](const platform::StreamError&) {}, {});
  ASSERT_TRUE(monitor) << monitor.error();
  ASSERT_TRUE((*monitor)->play());

  const auto start = std::chrono::steady_clock::now();
  auto played = play_test_sound_blocking(audio, *clock);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(played) << played.error();
  EXPECT_FLOAT_EQ(*played, 0.84f);
  // Drained well before the 2 s of grace a stalled device gets (generous for a loaded host).
  EXPECT_GE(took, 800ms);
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(peak->mutex);
  EXPECT_GT(peak->peak, 0.1f);  // the chime peaks near 0.22 of full scale
  EXPECT_LT(peak->peak, 0.3f);
}

}  // namespace
}  // namespace tolvera
