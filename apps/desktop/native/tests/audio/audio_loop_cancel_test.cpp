// The own-voice loop canceller on exact signals, the loopback thread's pure rules, and the
// thread itself on the fake host.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

#include "audio/call_loopback.hpp"
#include "audio/loop_cancel.hpp"
#include "audio/streams.hpp"
#include "platform/linux/backends.hpp"
#include "platform/processes.hpp"
#include "platform_fake/audio_sessions.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/child_process.hpp"
#include "support/pulse_daemon.hpp"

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
    MutexLock lock(ring_->mutex);
    for (float v : far) ring_->samples.push_overwrite(v);
  }
  std::vector<float> run(std::span<const float> capture) {
    auto out = loop_canceller_process(*c_, capture);
    return {out.begin(), out.end()};
  }
  // One 10 ms step: our voice written to the ring, the capture its copy `delay` samples
  // later times `scale`, plus `under` when given. Returns the output.
  std::vector<float> step(Noise& voice, size_t delay, float scale,
                          std::span<const float> under = {}) {
    auto far = voice.take(kBlock);
    history_.insert(history_.end(), far.begin(), far.end());
    play(far);
    std::vector<float> capture(kBlock, 0.0f);
    const size_t first = history_.size() - kBlock;
    for (size_t i = 0; i < kBlock; ++i) {
      if (first + i >= delay) capture[i] = scale * history_[first + i - delay];
      if (!under.empty()) capture[i] += under[i];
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

// The copy comes with another sound 23 dB below it: the delay locks, yet subtracting never
// removes the 26 dB that prove the lock, so nothing is handed on.
TEST_F(Canceller, LockedCopyThatCancelsOnlyWeaklyStaysSilenced) {
  make();
  Noise voice(9), call(10);
  for (int i = 0; i < 300; ++i) {
    auto under = call.take(kBlock);
    for (auto& v : under) v *= 0.07f;
    ASSERT_TRUE(all_zero(step(voice, 480, 1.0f, under))) << "block " << i;
  }
  EXPECT_EQ(c_->lock, -480);
  EXPECT_EQ(stats_->cancelledBlocks, 0u);
  EXPECT_EQ(stats_->silencedBlocks, 300u);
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

// Until the divergence check unlocks, a proven lock meets a capture that slipped against our
// voice: the capture is nothing but our voice, so whatever is handed on must have lost the
// 26 dB a strong cancellation removes, and the slipped block as captured never goes out.
TEST_F(Canceller, SlippedCaptureNeverHandsOnOurVoice) {
  make();
  Noise voice(12);
  for (int i = 0; i < 300 && !c_->proven; ++i) step(voice, 480, 1.0f);
  ASSERT_TRUE(c_->proven);
  const uint64_t silenced = stats_->silencedBlocks;
  for (int i = 0; i < 100; ++i) {
    const size_t end = history_.size() + kBlock;
    auto out = step(voice, 960, 1.0f);
    ASSERT_EQ(out.size(), kBlock);
    double captured = 0, handed = 0;
    for (size_t k = 0; k < kBlock; ++k) {
      const float v = history_[end - kBlock + k - 960];
      captured += static_cast<double>(v) * v;
      handed += static_cast<double>(out[k]) * out[k];
    }
    ASSERT_LE(handed * 400, captured) << "block " << i << " after the slip";
  }
  EXPECT_GT(stats_->silencedBlocks, silenced);
}

// After the last strong block, cancellation that only weakly removes our voice is handed on
// for 200 blocks, then silenced.
TEST_F(Canceller, WeakCancellationIsHandedOnForTwoHundredBlocks) {
  make();
  Noise voice(13), call(14);
  for (int i = 0; i < 300 && !c_->proven; ++i) step(voice, 480, 1.0f);
  ASSERT_TRUE(c_->proven);
  size_t handed = 0, lastHanded = 0;
  for (size_t i = 1; i <= 300; ++i) {
    auto under = call.take(kBlock);
    for (auto& v : under) v *= 0.07f;
    if (!all_zero(step(voice, 480, 1.0f, under))) {
      ++handed;
      lastHanded = i;
    }
  }
  EXPECT_EQ(handed, 200u);
  EXPECT_EQ(lastHanded, 200u);
  EXPECT_EQ(c_->lock, -480);
}

// Our voice reaches the ring late: the capture waits up to ten blocks for it, then goes on
// without it (silenced, as our voice is playing).
TEST_F(Canceller, CaptureWaitsUpToTenBlocksForOurVoice) {
  struct Case {
    size_t late;  // blocks captured before their part of our voice reaches the ring
    bool silenced;
  };
  for (const Case& k : {Case{9, false}, Case{12, true}}) {
    SCOPED_TRACE(k.late);
    SetUp();
    history_.clear();
    make();
    Noise voice(15), call(16);
    for (int i = 0; i < 300 && !c_->proven; ++i) step(voice, 480, 1.0f);
    ASSERT_TRUE(c_->proven);
    const uint64_t silenced = stats_->silencedBlocks;
    const uint64_t cancelled = stats_->cancelledBlocks;
    std::vector<float> late;
    size_t out = 0;
    for (size_t i = 0; i < k.late; ++i) {
      auto far = voice.take(kBlock);
      history_.insert(history_.end(), far.begin(), far.end());
      late.insert(late.end(), far.begin(), far.end());
      std::vector<float> capture(kBlock);
      auto under = call.take(kBlock);
      for (size_t s = 0; s < kBlock; ++s) {
        capture[s] = history_[history_.size() - kBlock + s - 480] + 0.001f * under[s];
      }
      out += run(capture).size();
    }
    play(late);
    out += run({}).size();
    EXPECT_EQ(out, k.late * kBlock);
    EXPECT_EQ(stats_->silencedBlocks > silenced, k.silenced);
    if (!k.silenced) {
      EXPECT_EQ(stats_->cancelledBlocks, cancelled + k.late);
    }
  }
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
                           *clock_);
  }
  size_t frames() {
    size_t n = 0;
    while (rx_.try_receive()) ++n;
    return n;
  }

  std::shared_ptr<platform::Clock> clock_ = platform::make_system_clock();
  std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
  platform::fake::FakeAudioSessions sessions_;
  DuckLevelPtr duck_ = std::make_shared<DuckLevel>();
  FrameSender tx_;
  FrameReceiver rx_;
};

TEST_F(LoopbackThread, DeviceLoopbackOpensTheNamedOutputAndDescribesIt) {
  auto& clock = *clock_;
  auto blank = spawn_call_loopback(env(clock), {DeviceTarget{"  "}, std::nullopt}, ctx());
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(blank->description(), "Speakers (48000 Hz, 2 ch, Float 32-bit, PulseAudio loopback)");
  EXPECT_TRUE(host_->last_stream()->loopback());
  EXPECT_EQ(host_->last_stream()->config().name, "Tolvera — call capture");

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
  auto& clock = *clock_;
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
  auto& clock = *clock_;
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

// Three times the thread's one-second queue goes through it, in blocks that do not divide
// the queue, so the queue wraps in mid-block: a rising level comes out rising, never with a
// sample from the queue's previous round (a second lower) or one it was not given.
TEST_F(LoopbackThread, RisingLevelComesThroughAcrossTheQueueWrapping) {
  auto& clock = *clock_;
  auto handle = spawn_call_loopback(env(clock), {DeviceTarget{""}, std::nullopt}, ctx());
  ASSERT_TRUE(handle);
  int pushed = 0;
  auto push = [&](int blocks) {
    for (int i = 0; i < blocks; ++i, ++pushed) {
      // 7 ms of 48 kHz stereo; the level rises by about 13 in 16-bit units a block.
      const std::vector<float> block(336 * 2, 0.05f + 0.0004f * static_cast<float>(pushed));
      ASSERT_TRUE(host_->last_stream()->push_f32(block));
    }
  };
  std::vector<Frame> got;
  // Half a second ahead at once, then about three times real time: the thread never has a gap
  // to fill with silence, and what a stalled thread's full queue drops only skips ahead.
  push(71);
  while (pushed < 430) {
    push(14);
    std::this_thread::sleep_for(35ms);
    while (auto frame = rx_.try_receive()) got.push_back(*frame);
  }
  *handle = CallLoopbackHandle();
  while (auto frame = rx_.try_receive()) got.push_back(*frame);
  // The resampler's first frames and the last, which may be cut short, are left out.
  ASSERT_GE(got.size(), 100u);
  size_t falls = 0;
  int16_t last = got[5][0];
  for (size_t f = 5; f + 2 < got.size(); ++f) {
    for (int16_t sample : got[f]) {
      falls += sample < last - 3 ? 1 : 0;
      last = sample;
    }
  }
  EXPECT_EQ(falls, 0u);
  EXPECT_GT(last, 4000);  // it rose from 1638 to over 6000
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
  auto& clock = *clock_;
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

// ---- On a private sound server ----

constexpr int kToneHz = 400;  // 40 samples at 16 kHz: a frame holds 8 whole periods
constexpr int16_t kToneAmp = 8000;
// The call and our voice play this long: well past the deadline for the call's sound, so the
// canceller is still needed when the test stops waiting.
constexpr int kCallSeconds = 60;
constexpr auto kCallDeadline = 40s;

// 48 kHz stereo 16-bit: a 400 Hz tone in bursts of 300 ms with 300 ms pauses, like speech.
void write_call_wav(const std::filesystem::path& path, int seconds) {
  const uint32_t frames = 48000u * static_cast<uint32_t>(seconds);
  std::vector<int16_t> pcm(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    const bool on = (i / 14400) % 2 == 0;
    const auto v = on ? static_cast<int16_t>(kToneAmp * std::sin(2 * M_PI * kToneHz * i / 48000.0))
                      : int16_t{0};
    pcm[2 * i] = pcm[2 * i + 1] = v;
  }
  auto u32 = [](std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream f(path, std::ios::binary);
  const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  f.write("RIFF", 4);
  u32(f, 36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(f, 16);
  u16(f, 1);
  u16(f, 2);
  u32(f, 48000);
  u32(f, 48000 * 4);
  u16(f, 4);
  u16(f, 16);
  f.write("data", 4);
  u32(f, bytes);
  f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// A frame split into its 400 Hz part (amplitude) and the energy of the rest.
struct FrameParts {
  double toneAmp;
  double restEnergy;
};
FrameParts split(const Frame& f) {
  double a = 0, b = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    const double w = 2 * M_PI * kToneHz * static_cast<double>(i) / 16000.0;
    a += f[i] * std::sin(w);
    b += f[i] * std::cos(w);
  }
  a *= 2.0 / f.size();
  b *= 2.0 / f.size();
  double rest = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    const double w = 2 * M_PI * kToneHz * static_cast<double>(i) / 16000.0;
    const double r = f[i] - a * std::sin(w) - b * std::cos(w);
    rest += r * r;
  }
  return {std::hypot(a, b), rest / static_cast<double>(f.size())};
}

class PulseLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<test::PulseDaemon>();
    if (!daemon_->running()) GTEST_SKIP() << "no private sound server: " << daemon_->error();
    host_ = platform::make_pulse_audio_host({.server = daemon_->server()});
    sessions_ = platform::make_pulse_audio_sessions({.server = daemon_->server()});
    auto [tx, rx] = frame_channel_new();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    wav_ = dir_.path() / "call.wav";
    write_call_wav(wav_, kCallSeconds);
  }
  void TearDown() override {
    if (call_pid_ > 0) test::stop_program(call_pid_, SIGKILL);
  }
  LoopbackEnv env() {
    return {host_.get(), sessions_.get(),        clock_.get(),
            nullptr,     processes_->self_pid(), processes_.get()};
  }
  CaptureCtx ctx() {
    return capture_ctx_new(tx_, capture_flags_new(false, false, 0), capture_meters_new(), nullptr,
                           *clock_);
  }
  // The "call": paplay playing the bursts into the speakers.
  void start_call() {
    call_pid_ = test::start_program("/usr/bin/paplay", {"--device=speakers", wav_.string()},
                                    {.env = {{"PULSE_SERVER", daemon_->server()}}});
  }
  // Frames received during `d`.
  std::vector<Frame> collect(std::chrono::milliseconds d) {
    std::vector<Frame> out;
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      while (auto f = rx_.try_receive()) out.push_back(*f);
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }

  test::TempDir dir_;
  std::shared_ptr<platform::Clock> clock_ = platform::make_system_clock();
  std::shared_ptr<platform::Processes> processes_ = platform::make_linux_processes();
  std::unique_ptr<test::PulseDaemon> daemon_;
  std::shared_ptr<platform::AudioHost> host_;
  std::shared_ptr<platform::AudioSessions> sessions_;
  FrameSender tx_;
  FrameReceiver rx_;
  std::filesystem::path wav_;
  int call_pid_ = -1;
};

TEST_F(PulseLoopback, ProcessLoopbackHearsTheCallProgramAndEndsWhenItIsKilled) {
  EXPECT_FALSE(sessions_->process_loopback_supported(platform::ProcessLoopbackMode::ExcludeTree));
  start_call();
  ASSERT_GT(call_pid_, 0);
  std::expected<CallLoopbackHandle, std::string> handle = std::unexpected("not tried");
  // paplay needs a moment before its stream exists.
  for (int i = 0; i < 100 && !handle; ++i) {
    handle =
        spawn_call_loopback(env(), {ProcessTarget{static_cast<uint32_t>(call_pid_)}, {}}, ctx());
    if (!handle) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->description(),
            "som da videochamada (48000 Hz, 2 ch, float 32-bit, captura por processo)");
  size_t tone = 0;
  for (const auto& f : collect(2s)) {
    if (split(f).toneAmp > kToneAmp * 0.8) ++tone;
  }
  EXPECT_GT(tone, 10u);

  test::stop_program(call_pid_, SIGKILL);
  call_pid_ = -1;
  const auto killed = std::chrono::steady_clock::now();
  while (!handle->ended() && std::chrono::steady_clock::now() - killed < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(handle->ended());
}

// Our translated voice plays on the speakers while the call plays its bursts there too. What
// the device loopback with cancellation hands on carries our voice well down (23-37 dB
// measured on a quiet machine), and once the canceller has locked the call's bursts come
// through whole. A loaded machine costs the search time, not quality: the test waits for the
// call's sound, while our voice still plays, instead of counting frames in a fixed window.
TEST_F(PulseLoopback, CancellationRemovesOurVoiceFromTheCall) {
  auto speakers = host_->default_device(platform::AudioDirection::Output);
  ASSERT_TRUE(speakers);
  auto ring = loop_ref_ring_new();
  auto stats = std::make_shared<LoopCancelStats>();
  auto queue = playback_queue_new();
  // Like speech, most of its energy is low: noise through two one-pole low-passes.
  Noise voice(11);
  std::vector<int16_t> pcm(16000 * kCallSeconds);
  const auto noise = voice.take(pcm.size());
  double voiceEnergy = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    y1 = 0.9 * y1 + 0.1 * noise[i];
    y2 = 0.9 * y2 + 0.1 * y1;
    pcm[i] = static_cast<int16_t>(std::clamp(y2 * 150000.0, -32768.0, 32767.0));
    voiceEnergy += static_cast<double>(pcm[i]) * pcm[i];
  }
  voiceEnergy /= static_cast<double>(pcm.size());
  playback_queue_append(*queue, pcm);
  auto output = open_output_stream(speakers, "phones", {{queue, output_gains_new(true, 1, 1)}},
                                   nullptr, ring);
  ASSERT_TRUE(output) << output.error();
  auto handle = start_call_loopback_cancelled(env(), "Speakers", ring, stats, ctx());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(output->stream->play());
  start_call();
  ASSERT_GT(call_pid_, 0);

  // What is left of our voice in every frame handed on: beside the tone in a burst, the whole
  // frame in a pause. Silenced frames, and frames across a burst's edge, say nothing.
  size_t toneFrames = 0, pauseFrames = 0;
  double leak = 0, worstLeak = 0;
  auto weigh = [&](const Frame& f) {
    if (std::all_of(f.begin(), f.end(), [](int16_t v) { return v == 0; })) return;
    const auto parts = split(f);
    double rest = 0;
    if (std::fabs(parts.toneAmp - kToneAmp) <= kToneAmp * 0.02) {
      ++toneFrames;
      rest = parts.restEnergy;
    } else if (parts.toneAmp < kToneAmp * 0.01) {
      ++pauseFrames;
      for (int16_t v : f) rest += static_cast<double>(v) * v;
      rest /= static_cast<double>(f.size());
    } else {
      return;
    }
    leak += rest;
    worstLeak = std::max(worstLeak, rest);
  };
  constexpr size_t kWantedToneFrames = 30;
  const auto deadline = std::chrono::steady_clock::now() + kCallDeadline;
  while ((stats->delayLocks == 0 || toneFrames < kWantedToneFrames) &&
         std::chrono::steady_clock::now() < deadline) {
    while (auto f = rx_.try_receive()) weigh(*f);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(stats->delayLocks, 1u)
      << "searches " << stats->searches << ", coarse " << stats->coarseCorrPct << "%, fine "
      << stats->fineCorrPct << "%, ring rate " << ring->rate << ", enabled " << ring->enabled
      << ", queued " << playback_queue_len(*queue);
  ASSERT_GE(toneFrames, kWantedToneFrames)
      << "cancelled " << stats->cancelledBlocks << ", silenced " << stats->silencedBlocks
      << ", underruns " << *output->underruns;
  // Without our voice playing there is nothing to cancel.
  EXPECT_GT(playback_queue_len(*queue), 0u);
  const double frames = static_cast<double>(toneFrames + pauseFrames);
  const double reductionDb = 10 * std::log10(voiceEnergy / std::max(leak / frames, 1e-9));
  const double worstDb = 10 * std::log10(voiceEnergy / std::max(worstLeak, 1e-9));
  RecordProperty("voice_reduction_db", std::to_string(reductionDb));
  std::printf(
      "voice %.0f RMS, reduced by %.1f dB (%.1f dB in the worst) in %zu call and %zu "
      "pause frames; %lu delay locks, %lu cancelled and %lu silenced blocks, %lu underruns\n",
      std::sqrt(voiceEnergy), reductionDb, worstDb, toneFrames, pauseFrames,
      static_cast<unsigned long>(stats->delayLocks.load()),
      static_cast<unsigned long>(stats->cancelledBlocks.load()),
      static_cast<unsigned long>(stats->silencedBlocks.load()),
      static_cast<unsigned long>(output->underruns->load()));
  EXPECT_GE(reductionDb, 15.0);
}

}  // namespace
}  // namespace tolvera
