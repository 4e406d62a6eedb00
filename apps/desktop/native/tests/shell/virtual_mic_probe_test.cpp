// The virtual-microphone probe over scripted inputs: which input it listens to, and the
// threshold of what counts as sound.
#include "shell/virtual_mic_probe.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform_fake/fake_audio.hpp"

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

}  // namespace
}  // namespace tolvera
