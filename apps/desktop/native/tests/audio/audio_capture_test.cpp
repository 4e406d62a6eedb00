// Capture flags, their configuration from the settings, the context, the frame chunker, the level
// window and the voice meter.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

#include "audio/capture.hpp"
#include "platform_fake/manual_clock.hpp"
#include "settings/record.hpp"
#include "support/fake_processing.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::fake::ManualClock;

std::vector<int16_t> constant(int16_t value, size_t n) {
  return std::vector<int16_t>(n, value);
}

// A context on a virtual clock with its frame channel; frames are cut 20 ms apart in
// virtual time when fed through feed().
class Chunker : public ::testing::Test {
 protected:
  void SetUp() override { make(false, false, 0); }
  void make(bool agc, bool gate, uint32_t gate_ms, PlaybackQueuePtr gate_queue = nullptr) {
    auto [tx, rx] = frame_channel_new();
    rx_ = std::move(rx);
    flags_ = capture_flags_new(agc, gate, gate_ms);
    meters_ = capture_meters_new();
    ctx_.emplace(capture_ctx_new(std::move(tx), flags_, meters_, std::move(gate_queue), clock_));
  }
  // `frames` frames of `value`, one at a time, 20 ms of virtual time apart.
  void feed(size_t frames, int16_t value = 1000) {
    const auto frame = constant(value, kFrameSamples);
    for (size_t i = 0; i < frames; ++i) {
      send_capture_frames(*ctx_, frame);
      clock_.advance(20ms);
    }
  }
  std::vector<Frame> drain() {
    std::vector<Frame> out;
    while (auto f = rx_.try_receive()) out.push_back(*f);
    return out;
  }
  static bool silent(const Frame& f) {
    for (int16_t x : f)
      if (x != 0) return false;
    return true;
  }

  ManualClock clock_;
  FrameReceiver rx_;
  CaptureFlagsPtr flags_;
  CaptureMetersPtr meters_;
  std::optional<CaptureCtx> ctx_;
};

TEST_F(Chunker, FreshContextAndCallFlags) {
  EXPECT_EQ(ctx_->gain, 1.0f);
  EXPECT_TRUE(ctx_->pending.empty());
  EXPECT_FALSE(ctx_->silenceSince);
  EXPECT_FALSE(ctx_->lastVoice);
  auto flags = capture_flags_new(false, true, 700);
  EXPECT_EQ(flags->gateMs, 700u);
  EXPECT_FALSE(flags->noiseSuppression || flags->echoCancel || flags->raw || flags->pttEnabled);
  EXPECT_EQ(flags->pttHoldUntilMs.load(), 0u);
}

TEST_F(Chunker, CutsWholeFramesAndKeepsTheRest) {
  send_capture_frames(*ctx_, constant(7, 319));
  EXPECT_TRUE(drain().empty());
  send_capture_frames(*ctx_, constant(7, 1));
  auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  for (int16_t x : frames[0]) ASSERT_EQ(x, 7);
  EXPECT_TRUE(ctx_->pending.empty());
  send_capture_frames(*ctx_, constant(1, 700));
  EXPECT_EQ(drain().size(), 2u);
  EXPECT_EQ(ctx_->pending.size(), 60u);
  EXPECT_EQ(meters_->sent.load(), 3u);
}

TEST_F(Chunker, PushToTalkWithholdsFramesOutsideItsTail) {
  flags_->pttEnabled = true;
  feed(3);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(meters_->pttMuted.load(), 3u);
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch())
          .count();
  flags_->pttHoldUntilMs = static_cast<uint64_t>(now_ms + 500);
  feed(25);  // 500 ms: every frame inside the tail passes
  EXPECT_EQ(drain().size(), 25u);
  feed(1);
  EXPECT_TRUE(drain().empty());
  flags_->pttActive = true;
  feed(1);
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_EQ(meters_->pttMuted.load(), 4u);
}

TEST_F(Chunker, MuteSendsSilenceCountedApart) {
  flags_->muted = true;
  feed(4);
  auto frames = drain();
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& f : frames) EXPECT_TRUE(silent(f));
  EXPECT_EQ(meters_->mutedFrames.load(), 4u);
  EXPECT_EQ(meters_->gated.load(), 0u);
  EXPECT_GT(meters_->peak.load(), 0.0f);  // levels show the real signal
}

// Mute says why the frames are silent even while something else would hold them too.
TEST_F(Chunker, MuteWinsOverEveryOtherHold) {
  enum class Hold { EchoGuardQueue, PlaybackHold, Held, GateQueue };
  for (Hold hold : {Hold::EchoGuardQueue, Hold::PlaybackHold, Hold::Held, Hold::GateQueue}) {
    SCOPED_TRACE(static_cast<int>(hold));
    auto queue = playback_queue_new();
    playback_queue_append(*queue, constant(1, 100));
    make(false, hold == Hold::GateQueue, 300, hold == Hold::GateQueue ? queue : nullptr);
    if (hold == Hold::EchoGuardQueue) ctx_->guardQueues.push_back(queue);
    flags_->playbackHold = hold == Hold::PlaybackHold;
    flags_->held = hold == Hold::Held;
    flags_->muted = true;
    feed(3);
    EXPECT_EQ(drain().size(), 3u);
    EXPECT_EQ(meters_->mutedFrames.load(), 3u);
    EXPECT_EQ(meters_->gated.load(), 0u);
  }
}

TEST_F(Chunker, EchoGuardHoldsWhilePlayingAndForItsTail) {
  auto guard = playback_queue_new();
  ctx_->guardQueues.push_back(guard);
  playback_queue_append(*guard, constant(1, 100));
  feed(2);
  playback_queue_clear(*guard);
  feed(17);  // 0.34 s after the queue emptied: still held
  feed(2);   // the tail is over
  auto frames = drain();
  ASSERT_EQ(frames.size(), 21u);
  for (size_t i = 0; i < 19; ++i) EXPECT_TRUE(silent(frames[i])) << i;
  EXPECT_FALSE(silent(frames[19]));
  EXPECT_EQ(meters_->gated.load(), 19u);

  flags_->playbackHold = true;
  feed(1);
  EXPECT_TRUE(silent(drain().at(0)));
  EXPECT_EQ(meters_->voicedNoPlayback.load(), 19u);  // the guard's tail is not playback
}

// A processing thread held back by a busy machine: what it takes late was captured while our
// voice played, and must not go out once the queue has emptied and the tail has passed.
TEST_F(Chunker, EchoGuardJudgesFramesByWhenTheyWereCaptured) {
  auto guard = playback_queue_new();
  ctx_->guardQueues.push_back(guard);
  feed(1);
  playback_queue_append(*guard, constant(1, 100));
  feed(1);
  playback_queue_clear(*guard);
  clock_.advance(1s);  // the thread wakes 1 s later and takes the 1 s waiting at once
  for (int behind = 49; behind >= 0; --behind) {
    ctx_->backlogS = behind * 0.02;
    send_capture_frames(*ctx_, constant(1000, kFrameSamples));
  }
  auto frames = drain();
  ASSERT_EQ(frames.size(), 52u);
  EXPECT_FALSE(silent(frames[0]));
  EXPECT_TRUE(silent(frames[1]));
  // The queue was last seen playing at 0.02 s; the late frames were captured from 0.06 s on,
  // 20 ms apart: those before 0.37 s are the guard's tail.
  for (size_t i = 2; i < 2 + 16; ++i) EXPECT_TRUE(silent(frames[i])) << i;
  for (size_t i = 2 + 16; i < frames.size(); ++i) EXPECT_FALSE(silent(frames[i])) << i;

  // Audio given and played out while the thread was held back is our voice all the same.
  ctx_->backlogS = 0.0;
  clock_.advance(1s);
  playback_queue_append(*guard, constant(1, 100));
  playback_queue_clear(*guard);
  feed(1);
  EXPECT_TRUE(silent(drain().at(0)));
  clock_.advance(1s);
  feed(1);
  EXPECT_FALSE(silent(drain().at(0)));
}

TEST_F(Chunker, GateFollowsItsQueueAndCallVoiceLiftsOnlyTheGate) {
  auto gate_queue = playback_queue_new();
  make(false, true, 310, gate_queue);
  playback_queue_append(*gate_queue, constant(1, 10));
  feed(2);
  playback_queue_clear(*gate_queue);
  feed(15);  // 310 ms gate tail from the last playing frame
  feed(2);
  auto frames = drain();
  ASSERT_EQ(frames.size(), 19u);
  size_t gated = 0;
  for (const auto& f : frames) gated += silent(f);
  EXPECT_EQ(gated, 17u);
  EXPECT_FALSE(silent(frames.back()));

  playback_queue_append(*gate_queue, constant(1, 10));
  flags_->callVoice = true;
  feed(1);
  EXPECT_FALSE(silent(drain().at(0)));
  auto guard = playback_queue_new();
  playback_queue_append(*guard, constant(1, 10));
  ctx_->guardQueues.push_back(guard);
  feed(1);
  EXPECT_TRUE(silent(drain().at(0)));

  flags_->held = true;
  ctx_->guardQueues.clear();
  clock_.advance(1s);
  feed(1);
  EXPECT_TRUE(silent(drain().at(0)));
}

TEST_F(Chunker, GainControl) {
  make(true, false, 0);
  feed(1, 1500);  // 1500 x 1 <= 2000: gain stays
  EXPECT_EQ(ctx_->gain, 1.0f);
  EXPECT_EQ(drain().at(0)[0], 1500);
  feed(1, 3000);
  EXPECT_EQ(ctx_->gain, 4.0f);
  EXPECT_EQ(drain().at(0)[0], 12000);
  feed(1, 30000);
  EXPECT_EQ(ctx_->gain, 1.0f);
  EXPECT_EQ(ctx_->tracker, 30000.0f);
  feed(1, 20000);  // the tracker decays by 0.5 % per loud frame
  EXPECT_FLOAT_EQ(ctx_->tracker, 30000.0f * 0.995f);
  drain();

  const uint64_t clipped = meters_->clipped.load();
  feed(1, -32768);
  EXPECT_EQ(meters_->peak.load(), 1.0f);
  EXPECT_EQ(meters_->clipped.load(), clipped + 1);
}

TEST_F(Chunker, FullChannelCountsAndClosedChannelDoesNot) {
  feed(501);
  EXPECT_EQ(meters_->sent.load(), 500u);
  EXPECT_EQ(meters_->dropped.load(), 1u);
  EXPECT_EQ(meters_->voiced.load(), 501u);  // metering goes on for dropped frames
  { auto gone = std::move(rx_); }
  feed(3);
  EXPECT_EQ(meters_->dropped.load(), 1u);
  EXPECT_EQ(meters_->sent.load(), 500u);
}

TEST_F(Chunker, SilenceDetectorNeedsTwentyQuietSeconds) {
  feed(1, 1000);  // loud (RMS >= 300)
  EXPECT_FALSE(meters_->silent.load());
  feed(50 * 20, 0);
  EXPECT_FALSE(meters_->silent.load());  // a loud block less than 90 s ago
  clock_.advance(90s);
  feed(1, 0);
  EXPECT_TRUE(meters_->silent.load());
  feed(1, 10);
  EXPECT_FALSE(meters_->silent.load());
}

// Verdicts are injected, so the streak rules are tested apart from the measurement.
TEST_F(Chunker, QualityStreaksSetAndClearPoorAndHoldWhileNotLive) {
  const std::optional<MicQuality> poor = MicQuality{.level = MicLevel::Poor};
  const std::optional<MicQuality> fair = MicQuality{.level = MicLevel::Fair};
  const std::optional<MicQuality> good = MicQuality{.level = MicLevel::Good};
  const std::optional<MicQuality> none;
  auto record = [&](const std::optional<MicQuality>& q, int times) {
    for (int i = 0; i < times; ++i) capture_record_quality(*ctx_, q);
  };

  record(poor, 5);
  record(none, 3);  // too little voice: streaks unchanged
  EXPECT_FALSE(meters_->poor.load());
  EXPECT_FALSE(capture_meters_quality(*meters_));  // the absent measurement is published
  record(poor, 1);
  EXPECT_TRUE(meters_->poor.load());
  EXPECT_EQ(capture_meters_quality(*meters_)->level, MicLevel::Poor);

  record(good, 6);
  record(fair, 5);
  EXPECT_TRUE(meters_->poor.load());
  record(fair, 1);  // the twelfth good or fair one in a row
  EXPECT_FALSE(meters_->poor.load());

  // A poor one breaks the ok streak; a good one breaks the poor streak.
  record(poor, 5);
  record(good, 1);
  record(poor, 5);
  EXPECT_FALSE(meters_->poor.load());

  // Muted, held or push-to-talk closed: measurements are published but streaks hold.
  struct NotLive {
    const char* name;
    std::atomic<bool>* flag;
  };
  flags_->pttEnabled = true;
  flags_->pttActive = true;
  for (auto [name, flag] : {NotLive{"muted", &flags_->muted}, NotLive{"held", &flags_->held},
                            NotLive{"ptt closed", &flags_->pttActive}}) {
    const bool live_value = flag->load();
    flag->store(!live_value);
    record(good, 20);
    record(poor, 20);
    EXPECT_EQ(capture_meters_quality(*meters_)->level, MicLevel::Poor) << name;
    EXPECT_FALSE(meters_->poor.load()) << name;
    flag->store(live_value);
  }
  record(poor, 1);  // the sixth of the streak begun before
  EXPECT_TRUE(meters_->poor.load());
}

TEST(CaptureConfig, ReadFromTheSettings) {
  struct Case {
    const char* name;
    void (*change)(Settings&);
    CaptureConfig mic;
    CaptureConfig call;
  };
  const Case cases[] = {
      {"defaults",
       [](Settings&) {},
       {.agc = true, .gate = false, .gateMs = 300, .noiseSuppression = true, .echoCancel = true},
       {.gate = true, .gateMs = 300}},
      {"every switch turned",
       [](Settings& s) {
         s.micAgc = false;
         s.micGate = true;
         s.callGate = false;
         s.gateMs = 750;
         s.noiseSuppression = false;
         s.echoCancel = false;
         s.micRaw = true;
       },
       {.agc = false, .gate = true, .gateMs = 750, .raw = true},
       {.gate = false, .gateMs = 750}},
      {"both gates, no hold",
       [](Settings& s) {
         s.micGate = true;
         s.gateMs = 0;
       },
       {.agc = true, .gate = true, .gateMs = 0, .noiseSuppression = true, .echoCancel = true},
       {.gate = true, .gateMs = 0}},
  };
  for (const Case& c : cases) {
    Settings settings;
    c.change(settings);
    const CaptureConfigs configs = capture_configs(settings);
    EXPECT_EQ(configs.mic, c.mic) << c.name;
    EXPECT_EQ(configs.call, c.call) << c.name;

    // The flags start where the configuration says.
    const CaptureFlagsPtr mic = capture_flags_new(configs.mic);
    EXPECT_EQ(mic->agc, c.mic.agc) << c.name;
    EXPECT_EQ(mic->gate, c.mic.gate) << c.name;
    EXPECT_EQ(mic->gateMs, c.mic.gateMs) << c.name;
    EXPECT_EQ(mic->noiseSuppression.load(), c.mic.noiseSuppression) << c.name;
    EXPECT_EQ(mic->echoCancel.load(), c.mic.echoCancel) << c.name;
    EXPECT_EQ(mic->raw.load(), c.mic.raw) << c.name;
    EXPECT_FALSE(mic->muted || mic->held || mic->pttEnabled || mic->callVoice) << c.name;
  }
}

TEST(LevelWindow, ClosesAtTheFirstPushAfterItsLength) {
  LevelWindow window;
  EXPECT_FALSE(level_window_push(window, {}, 0.0));
  EXPECT_FALSE(level_window_push(window, constant(16384, 10), 0.0));
  EXPECT_FALSE(level_window_push(window, constant(32000, 10), 0.05));
  auto closed = level_window_push(window, constant(0, 10), 0.1);
  ASSERT_TRUE(closed);
  EXPECT_NEAR(closed->rmsDb, 20 * std::log10(32000 / 32768.0), 1e-4);
  EXPECT_TRUE(closed->clip);
  for (double t = 0.35; t < 1.5; t += 0.25) {
    auto w = level_window_push(window, constant(0, 10), t);
    ASSERT_TRUE(w) << t;  // pushes of 0.25 s close a window each
    EXPECT_EQ(w->rmsDb, -90.0f);
    EXPECT_FALSE(w->clip);
  }
}

TEST(VoiceMeter, BlocksAndDetectorFramesCountApart) {
  auto log = std::make_shared<test::ProcessingLog>();
  auto factory = test::recording_processing(log);
  VoiceMeter meter = voice_meter_new(48000, factory.suppressor());
  EXPECT_EQ(meter.blockLen, 960u);
  voice_meter_push(meter, constant(1000, 1440));  // one block, three detector frames
  ASSERT_EQ(meter.history.size(), 1u);
  EXPECT_TRUE(meter.history[0].voice);
  EXPECT_EQ(log->count("ns"), 3u);
  log->probability = 0.5f;
  voice_meter_push(meter, constant(1000, 960));
  EXPECT_TRUE(meter.history[1].voice);  // the straddling frame completed in this block at 0.9
  voice_meter_push(meter, constant(1000, 960));
  EXPECT_FALSE(meter.history[2].voice);
  EXPECT_TRUE(voice_meter_voice_now(meter));
  voice_meter_push(meter, constant(1000, 960 * 3));
  EXPECT_FALSE(voice_meter_voice_now(meter));

  VoiceMeter plain = voice_meter_new(16000);
  EXPECT_FALSE(plain.detector);
  voice_meter_push(plain, constant(500, 320 * 50));
  EXPECT_FALSE(voice_meter_voice_now(plain));  // a constant signal never beats floor + 12
  voice_meter_push(plain, constant(8000, 320));
  EXPECT_TRUE(voice_meter_voice_now(plain));
  for (int i = 0; i < 500; ++i) voice_meter_push(plain, constant(1, 320));
  EXPECT_EQ(plain.history.size(), 400u);
}

// The chain scores 480-sample frames itself and hands the probabilities over; the history
// must be what a meter running the same detector on the same samples would keep.
TEST(VoiceMeter, ScoredFramesCountLikeTheMetersOwnDetector) {
  // Its probability follows the frame's content, so a misplaced score shows.
  class ContentDetector final : public NoiseSuppressor {
   public:
    float process(std::span<const float, kSuppressorFrame> in,
                  std::span<float, kSuppressorFrame>) override {
      return in[kSuppressorFrame - 1] > 0 ? 0.9f : 0.1f;
    }
  };
  std::vector<int16_t> signal(48000 * 2);
  for (size_t i = 0; i < signal.size(); ++i)
    signal[i] = static_cast<int16_t>(((i * 7919) % 2300 < 1100 ? 1 : -1) * (200 + i % 900));

  VoiceMeter own = voice_meter_new(48000, std::make_unique<ContentDetector>());
  VoiceMeter scored = voice_meter_new_scored(48000, true);
  ContentDetector chain;
  std::vector<float> pending;
  std::array<float, kSuppressorFrame> out{};
  const size_t lengths[] = {1, 479, 480, 481, 960, 1500, 0, 37, 2048, 3};
  size_t at = 0;
  for (size_t k = 0; at < signal.size(); ++k) {
    const size_t n = std::min(lengths[k % std::size(lengths)], signal.size() - at);
    const std::span<const int16_t> block(signal.data() + at, n);
    at += n;
    std::vector<VoiceScore> scores;
    const size_t before = pending.size();
    for (int16_t x : block) pending.push_back(x);
    size_t used = 0;
    while (pending.size() - used >= kSuppressorFrame) {
      const float prob = chain.process(
          std::span<const float, kSuppressorFrame>(pending.data() + used, kSuppressorFrame), out);
      used += kSuppressorFrame;
      scores.push_back({used - before, prob});
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(used));
    voice_meter_push(own, block);
    voice_meter_push_scored(scored, block, scores);
  }
  ASSERT_EQ(own.history.size(), 100u);
  ASSERT_EQ(scored.history.size(), own.history.size());
  size_t voiced = 0;
  for (size_t i = 0; i < own.history.size(); ++i) {
    EXPECT_EQ(scored.history[i].voice, own.history[i].voice) << i;
    EXPECT_EQ(scored.history[i].db, own.history[i].db) << i;
    voiced += own.history[i].voice;
  }
  EXPECT_GT(voiced, 0u);
  EXPECT_LT(voiced, 100u);
  EXPECT_EQ(scored.hasDetector, true);
  EXPECT_FALSE(voice_meter_new_scored(48000, false).hasDetector);
}

}  // namespace
}  // namespace tolvera
