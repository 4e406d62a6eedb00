// The virtual-microphone probe over scripted inputs: which input it listens to, and the
// threshold of what counts as sound.
#include "shell/virtual_mic_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "audio/test_playback.hpp"
#include "audio/virtual_cable.hpp"
#include "platform/linux/backends.hpp"
#include "platform_fake/fake_audio.hpp"
#include "support/pulse_daemon.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::AudioDirection;
using platform::fake::FakeAudioHost;

// Real time, but the probe's listening pause lasts until the test has spoken.
class GateClock final : public platform::Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Probe {
  std::expected<bool, std::string> result;
  std::string probed;  // the endpoint listened to
};

// Probes the inputs named `names` (ids "0", "1", ...) while `block` plays on whichever is
// listened to.
Probe probe(const std::vector<std::string>& names, const std::vector<int16_t>& block) {
  FakeAudioHost host;
  for (size_t i = 0; i < names.size(); ++i)
    host.add_endpoint(AudioDirection::Input,
                      {.id = std::to_string(i),
                       .name = names[i],
                       .config = platform::StreamConfig{16000, 1, platform::SampleFormat::I16}});
  DeviceMemory memory;
  GateClock clock;
  auto done = std::async(std::launch::async, [&] {
    return first_test_vmic_blocking({host, memory}, clock);
  });
  Probe out;
  for (int i = 0; i < 6000 && host.live_streams() == 0; ++i) {
    if (done.wait_for(0ms) == std::future_status::ready) break;
    std::this_thread::sleep_for(10ms);
  }
  if (auto stream = host.last_stream()) {
    out.probed = stream->endpoint_id();
    stream->push_i16(block);
  }
  clock.open();
  out.result = done.get();
  return out;
}

TEST(VirtualMicProbe, TheFirstCableInListOrderIsProbed) {
  const std::vector<int16_t> loud(320, 1000);
  struct Case {
    std::vector<std::string> inputs;
    std::string probed;
  };
  const Case cases[] = {
      {{"Mic", "CABLE Output (VB-Audio Virtual Cable)", "Tolvera Microfone"}, "1"},
      {{"Mic", "Tolvera Microfone", "CABLE Output (VB-Audio Virtual Cable)"}, "1"},
      {{"TOLVERA MICROFONE"}, "0"},
      {{"Webcam", "cable output"}, "1"},
  };
  for (const Case& c : cases) {
    Probe p = probe(c.inputs, loud);
    EXPECT_EQ(p.probed, c.probed) << c.inputs[0];
    ASSERT_TRUE(p.result) << p.result.error();
    EXPECT_TRUE(*p.result);
  }
  for (auto inputs : {std::vector<std::string>{"Mic", "CABLE Input (VB-Audio Virtual Cable)"},
                      std::vector<std::string>{}}) {
    Probe p = probe(inputs, loud);
    ASSERT_FALSE(p.result);
    EXPECT_EQ(p.result.error(), "no_virtual_mic");
    EXPECT_EQ(p.probed, "");
  }
}

TEST(VirtualMicProbe, ALevelOfExactly20IsSilence) {
  std::vector<int16_t> twenty(400);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = i % 2 ? 20 : -20;
  EXPECT_EQ(probe({"Tolvera Microfone"}, twenty).result, false);
  std::vector<int16_t> above = twenty;
  above[0] = 21;  // RMS just over 20
  EXPECT_EQ(probe({"Tolvera Microfone"}, above).result, true);
  EXPECT_EQ(probe({"Tolvera Microfone"}, {}).result, false);
}

// ---- Against a private sound server ----

// The product's own cable: its microphone is silent until the program plays into its phone
// side, and live while it does.
TEST(VirtualMicProbePulse, TheProductsCableIsLiveWhileTheProgramPlaysIntoIt) {
  test::PulseDaemon daemon({.cable = false});
  if (!daemon.running()) GTEST_SKIP() << "no private sound server: " << daemon.error();
  auto made = create_cable(*platform::make_pulse_sound_modules({.server = daemon.server()}));
  ASSERT_TRUE(made) << made.error();
  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  auto clock = platform::make_system_clock();

  auto quiet = first_test_vmic_blocking({*host, memory}, *clock);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_FALSE(*quiet);

  // 6 s of 440 Hz at a tenth of full scale: long enough for a few probes on a loaded machine.
  std::vector<int16_t> tone(6 * 16000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(3277.0 * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0));
  auto playing = std::async(std::launch::async, [&] {
    return play_recorded_samples({*host, memory}, *clock, "Tolvera Phone", tone);
  });
  std::expected<bool, std::string> live = false;
  while (live && !*live && playing.wait_for(0ms) != std::future_status::ready)
    live = first_test_vmic_blocking({*host, memory}, *clock);
  auto played = playing.get();
  ASSERT_TRUE(played) << played.error();
  ASSERT_TRUE(live) << live.error();
  EXPECT_TRUE(*live) << "nothing heard on the cable while the program played into it";
}

}  // namespace
}  // namespace tolvera
