// The own-voice loop canceller on exact signals, the loopback thread's pure rules, and the
// thread itself on the fake host.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/loop_cancel.hpp"
#include "platform_fake/audio_sessions.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::AudioDirection;
using platform::fake::FakeAudioHost;

constexpr uint32_t kRate = 48000;
constexpr size_t kBlock = kRate / 100;

// Deterministic white noise in -0.3..0.3.
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed) {}
  std::vector<float> take(size_t n) {
    std::vector<float> out(n);
    for (auto& v : out) {
      state_ = state_ * 1664525u + 1013904223u;
      v = (static_cast<float>(state_ >> 8) / 16777216.0f - 0.5f) * 0.6f;
    }
    return out;
  }

 private:
  uint32_t state_;
};

bool all_zero(std::span<const float> x) {
  return std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; });
}

class Canceller : public ::testing::Test {
 protected:
  void SetUp() override { loop_ref_ring_reset(*ring_, kRate); }
  void make(uint32_t capture_rate = kRate) {
    c_.emplace(loop_canceller_new(capture_rate, ring_, stats_));
  }
  void play(std::span<const float> far) {
    std::lock_guard lock(ring_->mutex);
    for (float v : far) ring_->samples.push_overwrite(v);
  }
  std::vector<float> run(std::span<const float> capture) {
    auto out = loop_canceller_process(*c_, capture);
    return {out.begin(), out.end()};
  }
  // One 10 ms step: our voice written to the ring, the capture its copy `delay` samples
  // later times `scale`. Returns the output.
  std::vector<float> step(Noise& voice, size_t delay, float scale) {
    auto far = voice.take(kBlock);
    history_.insert(history_.end(), far.begin(), far.end());
    play(far);
    std::vector<float> capture(kBlock, 0.0f);
    const size_t first = history_.size() - kBlock;
    for (size_t i = 0; i < kBlock; ++i) {
      if (first + i >= delay) capture[i] = scale * history_[first + i - delay];
    }
    return run(capture);
  }

  LoopRefRingPtr ring_ = loop_ref_ring_new();
  LoopCancelStatsPtr stats_ = std::make_shared<LoopCancelStats>();
  std::optional<LoopCanceller> c_;
  std::vector<float> history_;
};

TEST_F(Canceller, FreshCancellerWithoutOurVoicePassesBlocksUnchanged) {
  make();
  Noise call(7);
  for (int i = 0; i < 30; ++i) {
    auto capture = call.take(kBlock);
    EXPECT_EQ(run(capture), capture);
  }
  EXPECT_EQ(stats_->silencedBlocks, 0u);
  EXPECT_EQ(stats_->cancelledBlocks, 0u);
}

TEST_F(Canceller, ExactCopyLocksItsDelayAndCancelsEveryBlockFully) {
  make();
  Noise voice(1);
  int steps = 0;
  while (!c_->lock && steps < 300) {
    step(voice, 480, 1.0f);
    ++steps;
  }
  ASSERT_TRUE(c_->lock) << "no lock after " << steps << " blocks";
  EXPECT_EQ(*c_->lock, -480);
  EXPECT_EQ(c_->gain, 1.0f);
  EXPECT_EQ(stats_->delayLocks, 1u);
  EXPECT_GE(stats_->fineCorrPct, 99u);
  for (int i = 0; i < 100; ++i) {
    const uint64_t cancelled = stats_->cancelledBlocks;
    const uint64_t tenths = stats_->removedDbTenths;
    auto out = step(voice, 480, 1.0f);
    ASSERT_EQ(out.size(), kBlock);
    EXPECT_TRUE(all_zero(out));
    EXPECT_EQ(stats_->cancelledBlocks, cancelled + 1);
    EXPECT_EQ(stats_->removedDbTenths, tenths + 900);
  }
  EXPECT_EQ(stats_->delayLocks, 1u);
}

TEST_F(Canceller, InvertedCopyNeverLocksAndIsSilenced) {
  make();
  Noise voice(2);
  for (int i = 0; i < 300; ++i) {
    auto out = step(voice, 480, -1.0f);
    ASSERT_TRUE(all_zero(out));
  }
  EXPECT_FALSE(c_->lock);
  EXPECT_EQ(stats_->delayLocks, 0u);
  EXPECT_GT(stats_->searches, 0u);
}

// Our voice plays, the capture holds something else: one silenced block per 10 ms.
TEST_F(Canceller, OurVoiceWithoutALockSilencesOneHundredBlocksPerSecond) {
  make();
  Noise voice(3), call(4);
  for (int i = 0; i < 100; ++i) {
    auto far = voice.take(kBlock);
    play(far);
    EXPECT_TRUE(all_zero(run(call.take(kBlock))));
  }
  EXPECT_EQ(stats_->silencedBlocks, 100u);
  EXPECT_FALSE(c_->lock);
}

TEST_F(Canceller, ReopenedOutputSilencesSixTenthsOfASecond) {
  make();
  Noise call(5);
  run(call.take(kBlock));
  loop_ref_ring_reset(*ring_, kRate);
  size_t silent = 0;
  for (int i = 0; i < 100; ++i) {
    auto capture = call.take(kBlock);
    auto out = run(capture);
    if (all_zero(out)) {
      ++silent;
    } else {
      EXPECT_EQ(out, capture);
    }
  }
  EXPECT_EQ(silent, 60u);
  EXPECT_EQ(stats_->resets, 1u);
}

TEST_F(Canceller, DivergingSubtractionUnlocksAndSearchesAgain) {
  make();
  Noise voice(6);
  for (int i = 0; i < 300 && !c_->lock; ++i) step(voice, 480, 1.0f);
  ASSERT_EQ(c_->lock, -480);
  // The path changes: the capture now lags by 960, so subtracting at 480 adds energy.
  bool unlocked = false;
  for (int i = 0; i < 20 && !unlocked; ++i) {
    step(voice, 960, 1.0f);
    unlocked = !c_->lock;
  }
  EXPECT_TRUE(unlocked);
  for (int i = 0; i < 300 && c_->lock != -960; ++i) step(voice, 960, 1.0f);
  EXPECT_EQ(c_->lock, -960);
  EXPECT_EQ(stats_->delayLocks, 2u);
}

TEST_F(Canceller, RingAtAnotherRateIsNeverSearched) {
  loop_ref_ring_reset(*ring_, 44100);
  make();
  Noise voice(8);
  for (int i = 0; i < 200; ++i) step(voice, 480, 1.0f);
  EXPECT_EQ(stats_->searches, 0u);
  EXPECT_FALSE(c_->lock);
}

TEST_F(Canceller, DropDisablesAndEmptiesTheRing) {
  ring_->enabled = true;
  make();
  play(std::vector<float>(100, 0.5f));
  canceller_drop(*c_);
  EXPECT_FALSE(ring_->enabled);
  EXPECT_EQ(loop_ref_ring_len(*ring_), 0u);
}

TEST(SampleHistoryTest, KeepsBetweenLimitAndTwiceLimitWithAbsoluteIndexes) {
  auto h = sample_history_new(10);
  std::vector<float> values(25);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  sample_history_push(h, values);
  EXPECT_GE(h.samples.size(), 10u);
  EXPECT_LE(h.samples.size(), 20u);
  EXPECT_EQ(h.end(), 25u);
  EXPECT_EQ(*h.at(24), 24.0f);
  EXPECT_EQ(*h.at(static_cast<int64_t>(h.base)), static_cast<float>(h.base));
  EXPECT_FALSE(h.holds(static_cast<int64_t>(h.base) - 1, 2));
  EXPECT_TRUE(h.holds(20, 5));
  EXPECT_FALSE(h.holds(21, 5));

  auto d = sample_history_new(10, 4);
  sample_history_push_decimated(d, std::vector<float>{1, 2, 3, 6, 8, 8});
  ASSERT_EQ(d.samples.size(), 1u);
  EXPECT_EQ(d.samples[0], 3.0f);
  EXPECT_EQ(d.count, 2u);
}

// ---- Loopback rules ----

TEST(DuckCompensation, MakesUpForOneToOneDucking) {
  struct Case {
    bool active;
    float factor;
    float gain;
  };
  for (auto [active, factor, gain] : std::vector<Case>{{true, 0.25f, 4.0f},
                                                       {true, 0.001f, 100.0f},
                                                       {false, 0.25f, 1.0f},
                                                       {true, 1.0f, 1.0f},
                                                       {true, NAN, 1.0f},
                                                       {true, INFINITY, 1.0f}}) {
    EXPECT_EQ(duck_compensation_gain(active, factor), gain) << active << " " << factor;
  }
  std::vector<int16_t> s{1000, -3, 20000, -20000};
  apply_gain_i16(s, 4.0f);
  EXPECT_EQ(s, (std::vector<int16_t>{4000, -12, 32767, -32768}));
  std::vector<int16_t> r{3, -3, 5};
  apply_gain_i16(r, 0.5f);  // halves round away from zero
  EXPECT_EQ(r, (std::vector<int16_t>{2, -2, 3}));
}

TEST(MatchOutputName, ExactNameBeatsAnEarlierContainingOne) {
  struct Case {
    std::string wanted;
    std::vector<std::string> names;
    std::expected<size_t, std::string> result;
  };
  const std::vector<std::string> names{"Speakers (USB)", "speakers", "HDMI"};
  for (const auto& c : std::vector<Case>{
           {"Speakers", names, 1},
           {"speak", names, 0},
           {"hdmi", names, 2},
           {"usb", {"USB A", "Headset USB"}, 0},
           {"x",
            {"a", "", "b"},
            std::unexpected("nenhuma saída PulseAudio parecida com \"x\"; "
                            "existem: a, , b")},
       }) {
    EXPECT_EQ(match_output_name(c.wanted, c.names), c.result) << c.wanted;
  }
}

// ---- The thread on the fake host ----

class LoopbackThread : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->add_endpoint(AudioDirection::Output, {.id = "spk", .name = "Speakers"});
    host_->add_endpoint(AudioDirection::Output, {.id = "hdmi", .name = "HDMI Speakers"});
    host_->set_default(AudioDirection::Output, "spk");
    auto [tx, rx] = frame_channel_new();
    rx_ = std::move(rx);
    tx_ = std::move(tx);
  }
  LoopbackEnv env(platform::Clock& clock) { return {host_.get(), &sessions_, &clock, duck_, 4242}; }
  CaptureCtx ctx() {
    return capture_ctx_new(tx_, capture_flags_new(false, false, 0), capture_meters_new(), nullptr,
                           platform::system_clock());
  }
  size_t frames() {
    size_t n = 0;
    while (rx_.try_receive()) ++n;
    return n;
  }

  std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
  platform::fake::FakeAudioSessions sessions_;
  DuckStatePtr duck_ = std::make_shared<DuckState>();
  FrameSender tx_;
  FrameReceiver rx_;
};

TEST_F(LoopbackThread, DeviceLoopbackOpensTheNamedOutputAndDescribesIt) {
  auto& clock = platform::system_clock();
  auto blank = spawn_call_loopback(env(clock), {DeviceTarget{"  "}, std::nullopt}, ctx());
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(blank->description(), "Speakers (48000 Hz, 2 ch, Float 32-bit, PulseAudio loopback)");
  EXPECT_TRUE(host_->last_stream()->loopback());

  auto ring = loop_ref_ring_new();
  auto named = start_call_loopback_cancelled(env(clock), "hdmi", ring,
                                             std::make_shared<LoopCancelStats>(), ctx());
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->description(),
            "HDMI Speakers (48000 Hz, 2 ch, Float 32-bit, PulseAudio loopback), nossa voz "
            "cancelada");
  EXPECT_TRUE(ring->enabled);
  *named = CallLoopbackHandle();
  EXPECT_FALSE(ring->enabled);

  auto missing = spawn_call_loopback(env(clock), {DeviceTarget{"tv"}, std::nullopt}, ctx());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "nenhuma saída PulseAudio parecida com \"tv\"; existem: Speakers, HDMI Speakers");
}

TEST_F(LoopbackThread, ProcessTargetsChooseTheirModeAndReportActivationFailures) {
  auto& clock = platform::system_clock();
  auto unsupported = spawn_call_loopback(env(clock), {ProcessTarget{77}, std::nullopt}, ctx());
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "ativação por processo: unsupported");

  sessions_.include_supported = sessions_.exclude_supported = true;
  sessions_.process_source = host_->default_device(AudioDirection::Output);
  auto self = spawn_call_loopback(env(clock), {ProcessTarget{4242}, std::nullopt}, ctx());
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(self->description(),
            "som do computador sem o Tolvera (48000 Hz, 2 ch, float 32-bit, captura por processo)");
  auto other = spawn_call_loopback(env(clock), {ProcessTarget{77}, std::nullopt}, ctx());
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->description().rfind("som da videochamada (", 0), 0u);
  EXPECT_EQ(sessions_.loopback_requests,
            (std::vector<std::pair<uint32_t, platform::ProcessLoopbackMode>>{
                {77, platform::ProcessLoopbackMode::IncludeTree},
                {4242, platform::ProcessLoopbackMode::ExcludeTree},
                {77, platform::ProcessLoopbackMode::IncludeTree}}));
}

// A source that delivers nothing still yields 16 kHz zeros at real-time pace; a source
// whose reads fail yields nothing.
TEST_F(LoopbackThread, SilentSourceIsFilledAtRealTimePaceAFailingOneIsNot) {
  auto& clock = platform::system_clock();
  auto silent = spawn_call_loopback(env(clock), {DeviceTarget{""}, std::nullopt}, ctx());
  ASSERT_TRUE(silent);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const size_t got = frames();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 50 frames a second, less the 40 ms of slack and up to one pass late.
  EXPECT_GE(got, 40u);
  EXPECT_LE(static_cast<double>(got), secs * 50.0 + 2.0);
  *silent = CallLoopbackHandle();
  frames();

  auto failing = spawn_call_loopback(env(clock), {DeviceTarget{""}, std::nullopt}, ctx());
  ASSERT_TRUE(failing);
  host_->last_stream()->raise_error(platform::StreamErrorKind::DeviceInvalidated, "gone");
  std::this_thread::sleep_for(50ms);
  frames();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(frames(), 0u);
  EXPECT_FALSE(failing->ended());  // a device loopback retries until stopped
}

// A process whose reads keep failing counts as gone after 1.5 s, in virtual time.
TEST_F(LoopbackThread, ProcessReadsFailingForOneAndAHalfSecondsEndTheCapture) {
  platform::fake::ManualClock clock;
  sessions_.include_supported = true;
  sessions_.process_source = host_->default_device(AudioDirection::Output);
  auto handle = spawn_call_loopback(env(clock), {ProcessTarget{77}, std::nullopt}, ctx());
  ASSERT_TRUE(handle) << handle.error();
  host_->last_stream()->raise_error(platform::StreamErrorKind::DeviceInvalidated, "gone");
  for (int i = 0; i < 2000 && !handle->ended(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(handle->ended());
  const auto sleeps = clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.back(), 20ms);
}

TEST_F(LoopbackThread, CapturedSoundReachesTheFramesResampledTo16kHz) {
  auto& clock = platform::system_clock();
  auto handle = spawn_call_loopback(env(clock), {DeviceTarget{"Speakers"}, std::nullopt}, ctx());
  ASSERT_TRUE(handle);
  auto stream = host_->last_stream();
  // 100 ms of a constant stereo level: 5 frames of 0.25 x 32767.
  ASSERT_TRUE(stream->push_f32(std::vector<float>(2 * 4800, 0.25f)));
  Frame f{};
  size_t loud = 0;
  for (int i = 0; i < 200 && loud < 4; ++i) {
    std::this_thread::sleep_for(5ms);
    while (auto got = rx_.try_receive()) {
      if ((*got)[100] != 0) {
        f = *got;
        ++loud;
      }
    }
  }
  EXPECT_GE(loud, 4u);
  EXPECT_EQ(f[100], 8192);
}

}  // namespace
}  // namespace tolvera
