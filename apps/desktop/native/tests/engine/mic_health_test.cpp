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
    renew();
  }

  // A watch and meters that start with nothing seen.
  void renew() {
    meters_ = capture_meters_new();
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

  // One pass of the watch after `total` more samples, `loud` of them not zero, woken
  // `overrun` later than asked.
  void pass(uint64_t total, uint64_t loud, platform::Clock::Duration overrun = {}) {
    meters_->totalSamples += total;
    meters_->nonSilentSamples += loud;
    health_->watch_stall(*meters_, overrun);
    health_->watch_digital_silence(*meters_);
    health_->watch_signal(meters_.get());
  }

  // On-time passes without a sample until the microphone is opened again; 0: none in `most`.
  int stalled_passes_to_reopen(int most) {
    const int before = opens_;
    for (int i = 1; i <= most; ++i) {
      pass(0, 0);
      if (opens_ != before) return i;
    }
    return 0;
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
  int opens_ = 0;
  std::vector<std::string> probed_;
  std::optional<MicHealth> health_;
  DeviceFollower mic_{{
      .desired = [] { return std::string(); },
      .needed = [](const std::string&) { return false; },
      .isOpen = [this] { return open_; },
      .open = [this]() -> DeviceFollower::Opened {
        health_->opening(device_);
        open_ = true;
        ++opens_;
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

TEST_F(MicHealthTest, WhatCountsTowardsAStall) {
  using namespace std::chrono_literals;
  using D = platform::Clock::Duration;
  struct Case {
    const char* what;
    bool delivered;           // the stream sent samples before it stopped
    std::vector<D> overruns;  // of the passes without a new sample, in order
    int reopens;
  };
  const Case cases[] = {
      {"three on time", true, {0ms, 0ms, 0ms}, 1},
      {"two on time", true, {0ms, 0ms}, 0},
      {"a little late still counts", true, {100ms, 100ms, 100ms}, 1},
      {"every pass late", true, std::vector<D>(12, 1s), 0},
      {"a late pass among on-time ones", true, {0ms, 0ms, 2s, 0ms, 0ms}, 0},
      {"then three on time after it", true, {0ms, 0ms, 2s, 0ms, 0ms, 0ms}, 1},
      {"a new stream not started in 4.5 s", false, std::vector<D>(9, 0ms), 0},
      {"a new stream not started in 5 s", false, std::vector<D>(10, 0ms), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    renew();
    open_as("A");
    if (c.delivered) pass(960, 960);
    const int before = opens_;
    for (D overrun : c.overruns) pass(0, 0, overrun);
    EXPECT_EQ(opens_ - before, c.reopens);
  }
  // A stream opened anew in the middle of a count is judged from its opening.
  renew();
  open_as("A");
  pass(960, 960);
  pass(0, 0);
  pass(0, 0);
  open_as("A");
  EXPECT_EQ(stalled_passes_to_reopen(100), 10);
}

TEST_F(MicHealthTest, StallReopensBackOffUntilTheStreamFlowsSteadily) {
  open_as("A");
  pass(960, 960);
  // Each reopen followed by a short burst only: the next stall waits twice as long.
  for (int expected : {3, 6, 12, 24, 48, 48}) {
    EXPECT_EQ(stalled_passes_to_reopen(100), expected);
    pass(960, 960);
  }
  // Thirty seconds of samples: the reopen helped, the first wait is back.
  for (int i = 1; i < 60; ++i) pass(960, 960);
  EXPECT_EQ(stalled_passes_to_reopen(100), 3);
  // Samples must flow in a row: one gap before the thirtieth second keeps the longer wait.
  for (int i = 0; i < 30; ++i) pass(960, 960);
  pass(0, 0);
  for (int i = 0; i < 40; ++i) pass(960, 960);
  EXPECT_EQ(stalled_passes_to_reopen(100), 6);
  for (int i = 0; i < 60; ++i) pass(960, 960);
  EXPECT_EQ(stalled_passes_to_reopen(100), 3);
  pass(960, 960);
  // Another device is judged from the first wait.
  open_as("B");
  pass(960, 960);
  EXPECT_EQ(stalled_passes_to_reopen(100), 3);
}

}  // namespace
}  // namespace tolvera
