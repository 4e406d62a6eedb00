#include "engine/supervisor/mic_health.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"

namespace tolvera {
namespace {

using platform::AudioDirection;

// The rules that the supervisor's own tests do not reach through a pass: what a new device or
// a followed one starts over.
class MicHealthTest : public ::testing::Test {
 protected:
  MicHealthTest() {
    for (const char* name : {"A", "B", "C"})
      host_.add_endpoint(AudioDirection::Input, {.id = name, .name = name});
    health_.emplace(MicHealth::Env{.audio = {host_, memory_},
                                   .clock = clock_,
                                   .probe = [this](const platform::AudioDevicePtr& d)
                                       -> std::expected<float, std::string> {
                                     probed_.push_back(*d->name());
                                     return 0.0f;
                                   },
                                   .events = events_.first,
                                   .status = nullptr,
                                   .publish = [] {}},
                    mic_);
  }

  // Opens the microphone as `name`, the way the supervisor's opener tells the watch.
  void open_as(std::string name) {
    device_ = std::move(name);
    ASSERT_TRUE(mic_.reopen());
  }

  // One pass of the watch after `total` more samples, `loud` of them not zero.
  void pass(uint64_t total, uint64_t loud) {
    meters_->totalSamples += total;
    meters_->nonSilentSamples += loud;
    health_->watch_stall(*meters_);
    health_->watch_digital_silence(*meters_);
    health_->watch_signal(meters_.get());
  }

  std::vector<std::string> reopened() {
    std::vector<std::string> devices;
    while (auto e = events_.second.try_recv())
      if (auto* r = std::get_if<EngineEvent::MicReopened>(&e->value)) devices.push_back(r->device);
    return devices;
  }

  platform::fake::FakeAudioHost host_;
  DeviceMemory memory_;
  platform::fake::ManualClock clock_;
  std::pair<EngineEventSender, EngineEventReceiver> events_ = engine_event_channel();
  CaptureMetersPtr meters_ = capture_meters_new();
  std::string device_;
  bool open_ = false;
  std::vector<std::string> probed_;
  std::optional<MicHealth> health_;
  DeviceFollower mic_{{
      .desired = [] { return std::string(); },
      .needed = [](const std::string&) { return false; },
      .isOpen = [this] { return open_; },
      .open = [this]() -> DeviceFollower::Opened {
        health_->opening(device_);
        open_ = true;
        return device_;
      },
      .broken = {},
      .renamed = {},
  }};
};

TEST_F(MicHealthTest, DigitalSilenceReopensOnceForEachDevice) {
  open_as("A");
  for (int i = 0; i < 10; ++i) pass(960, 0);
  EXPECT_EQ(reopened(), std::vector<std::string>{"A"});
  open_as("A");  // the same device again: still once
  for (int i = 0; i < 10; ++i) pass(960, 0);
  EXPECT_TRUE(reopened().empty());
  open_as("B");
  for (int i = 0; i < 10; ++i) pass(960, 0);
  EXPECT_EQ(reopened(), std::vector<std::string>{"B"});
}

TEST_F(MicHealthTest, AFollowedMicrophoneIsJudgedAnewWhileSilent) {
  open_as("A");
  meters_->silent = true;
  pass(960, 960);
  pass(960, 960);
  EXPECT_EQ(probed_, (std::vector<std::string>{"B", "C"}));
  open_as("B");
  health_->followed();
  pass(960, 960);
  EXPECT_EQ(probed_, (std::vector<std::string>{"B", "C", "A", "C"}));
}

}  // namespace
}  // namespace tolvera
