// The capture processing thread: its queue, the engine's call pattern at 16 kHz, switching
// echo cancellation mid-stream, the echo figures, and the drop report.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "audio/capture_dsp.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/fake_processing.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::fake::ManualClock;

struct Rig {
  explicit Rig(uint32_t rate, bool with_flags = true, bool with_echo = true) {
    auto [tx, rx] = frame_channel_new();
    frames = std::move(rx);
    flags = with_flags ? capture_flags_new(false, false, 0) : nullptr;
    auto ctx_flags = flags ? flags : capture_flags_new(false, false, 0);
    meters = capture_meters_new();
    echo = with_echo ? echo_ref_ring_new() : nullptr;
    factory = test::recording_processing(log);
    processor.emplace(capture_processor_new(
        rate, capture_ctx_new(std::move(tx), ctx_flags, meters, nullptr, clock), flags, echo,
        factory));
  }
  std::vector<int16_t> out() {
    std::vector<int16_t> all;
    while (auto f = frames.try_receive()) all.insert(all.end(), f->begin(), f->end());
    return all;
  }

  ManualClock clock;
  std::shared_ptr<test::ProcessingLog> log = std::make_shared<test::ProcessingLog>();
  ProcessingFactory factory;
  FrameReceiver frames;
  CaptureFlagsPtr flags;
  CaptureMetersPtr meters;
  EchoRefRingPtr echo;
  std::optional<CaptureProcessor> processor;
};

std::vector<int16_t> ramp(size_t n, int16_t start = 0) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>((start + static_cast<int>(i)) % 20000);
  return v;
}

TEST(CaptureQueue, StalledConsumerKeeps512AndReportsTheDrops) {
  auto [tx, rx] = capture_queue_new();
  const auto block = ramp(160);
  for (int i = 0; i < 600; ++i) capture_queue_try_send(tx, block);
  EXPECT_EQ(rx.size(), 512u);
  EXPECT_EQ(tx.dropped(), 88u);
  { auto gone = std::move(tx); }

  Rig rig(16000, false, false);
  test::LogCapture logs;
  capture_dsp_thread("mic", std::move(*rig.processor), std::move(rx));  // drains and ends
  size_t warnings = 0;
  for (const auto& r : logs.records())
    if (r.message == "[audio:mic] fila da captura cheia: 88 blocos descartados") ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(rig.out().size(), 512u * 160 / 320 * 320);
}

TEST(CaptureQueue, ClosedQueueDropsUncountedAndCallbacksDownmix) {
  auto [tx, rx] = capture_queue_new();
  capture_callback_f32(tx, 2, std::vector<float>{1.0f, 1.0f, 1.0f, -1.0f, 0.5f});
  capture_callback_i16(tx, 1, std::vector<int16_t>{-3, 4, 5});
  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::vector<int16_t>(first->view().begin(), first->view().end()),
            (std::vector<int16_t>{32767, 0}));
  EXPECT_EQ(rx.try_receive()->size, 3u);
  // A long device block is queued in pieces, nothing lost.
  capture_callback_i16(tx, 2, std::vector<int16_t>(2 * (kCaptureBlockMax + 10), 8));
  EXPECT_EQ(rx.try_receive()->size, kCaptureBlockMax);
  EXPECT_EQ(rx.try_receive()->size, 10u);
  { auto gone = std::move(rx); }
  EXPECT_EQ(capture_queue_try_send(tx, ramp(10)), rt::SendResult::closed);
  EXPECT_EQ(tx.dropped(), 0u);
}

TEST(CaptureProcessor, RenderFramesGoFirstAndDelayPrecedesEachCaptureFrame) {
  Rig rig(48000);
  rig.flags->echoCancel = true;
  capture_process_block(*rig.processor, ramp(99));  // engages; 33 samples at 16 kHz, no frame
  // Nothing played yet, so no canceller; the second engine only scores voice for the meter
  // while suppression is off.
  EXPECT_EQ(rig.log->take(), (std::vector<std::string>{"stages ns"}));
  std::vector<int16_t> far(400, 3000);
  {
    MutexLock lock(rig.echo->mutex);
    for (int16_t x : far) rig.echo->samples.push_overwrite(x);
  }
  capture_process_block(*rig.processor, ramp(900));
  EXPECT_EQ(rig.log->take(),
            (std::vector<std::string>{"stages echo", "render 160", "render 160", "delay 40",
                                      "capture 160", "delay 40", "capture 160",
                                      // the voice meter's detector on the captured block
                                      "capture 160", "capture 160"}));
  EXPECT_TRUE(rig.meters->echoStats->on);
}

TEST(CaptureProcessor, SwitchingEchoCancellationLosesNoSample) {
  Rig rig(16000);
  std::vector<int16_t> in;
  for (int block = 0; block < 40; ++block) {
    rig.flags->echoCancel = (block / 7) % 2 == 1;
    const auto samples = ramp(97, static_cast<int16_t>(in.size()));
    in.insert(in.end(), samples.begin(), samples.end());
    capture_process_block(*rig.processor, samples);
  }
  rig.flags->echoCancel = false;
  capture_process_block(*rig.processor, {});
  const auto out = rig.out();
  // 16 kHz in, so the resampler passes samples through; only whole frames come out.
  ASSERT_EQ(out.size(), in.size() / 320 * 320);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;
  EXPECT_FALSE(rig.meters->echoStats->on);
}

TEST(CaptureProcessor, SuppressionOnlyAt48kInWholeFramesAt16k) {
  Rig rig(48000);
  rig.flags->noiseSuppression = true;
  rig.log->suppressor_gain = 0.5f;
  capture_process_block(*rig.processor, std::vector<int16_t>(999, 1000));
  EXPECT_EQ(rig.processor->engine->pending(), 13u);  // 333 at 16 kHz, two frames done
  capture_process_block(*rig.processor, std::vector<int16_t>(921, 1000));
  EXPECT_EQ(rig.processor->engine->pending(), 0u);
  const auto out = rig.out();
  ASSERT_EQ(out.size(), 640u);
  for (int16_t x : out) EXPECT_EQ(x, 500);

  Rig slow(44100);
  slow.flags->noiseSuppression = true;
  EXPECT_FALSE(slow.processor->suppression);
  EXPECT_TRUE(slow.processor->engine && slow.processor->engine->has_echo());
  EXPECT_TRUE(slow.processor->qualityOn);

  Rig call(48000, false, false);
  EXPECT_FALSE(call.processor->engine || call.processor->qualityOn);
}

// Both stages in one pass of one engine; the echo figures count what the canceller removed,
// not what the suppressor took after it.
TEST(CaptureProcessor, OneEngineCancelsAndSuppressesInOnePass) {
  Rig rig(48000);
  rig.flags->echoCancel = true;
  rig.flags->noiseSuppression = true;
  rig.log->canceller_gain = 0.5f;  // 6.02 dB
  rig.log->suppressor_gain = 0.5f;
  // Engaging empties the reference: this block has no far end, so no canceller.
  capture_process_block(*rig.processor, std::vector<int16_t>(480, 4000));
  std::vector<int16_t> out;
  for (int i = 0; i < 100; ++i) {
    {
      MutexLock lock(rig.echo->mutex);
      for (int j = 0; j < 160; ++j) rig.echo->samples.push_overwrite(1000);
    }
    capture_process_block(*rig.processor, std::vector<int16_t>(480, 4000));
    const auto frames = rig.out();
    out.insert(out.end(), frames.begin(), frames.end());
  }
  EXPECT_EQ(rig.log->count("capture 160"), 101u);
  EXPECT_EQ(rig.log->count("stages echo+ns"), 1u);
  ASSERT_EQ(out.size(), 16000u);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 160 ? 2000 : 1000) << i;
  EXPECT_NEAR(rig.meters->echoStats->removedDb.load(), 6.02f, 0.01f);
  EXPECT_TRUE(rig.meters->voice.load());
}

// One engine run per 160 samples at 16 kHz whichever way suppression is set: the voice meter
// takes the engine's probabilities while it suppresses and a detector's while it does not.
TEST(CaptureProcessor, VoiceFollowsTheOneEngineRunningOnEachFrame) {
  Rig rig(48000, true, false);
  size_t fed = 0;
  auto feed = [&](size_t blocks, float probability) {
    rig.log->probability = probability;
    for (size_t i = 0; i < blocks; ++i) {
      capture_process_block(*rig.processor, std::vector<int16_t>(441, 1000));
      fed += 147;  // at 16 kHz
    }
  };
  struct Step {
    bool suppression;
    float probability;
    bool voice;
  };
  const Step steps[] = {{false, 0.9f, true},  {false, 0.2f, false}, {true, 0.9f, true},
                        {true, 0.59f, false}, {false, 0.6f, true},  {true, 0.0f, false}};
  size_t runs = 0;
  for (const auto& step : steps) {
    rig.flags->noiseSuppression = step.suppression;
    const size_t before = fed;
    feed(20, step.probability);
    EXPECT_EQ(rig.meters->voice.load(), step.voice)
        << "suppression " << step.suppression << " probability " << step.probability;
    // Each switch leaves under one frame to the engine it leaves.
    const size_t calls = rig.log->count("capture 160") - runs;
    runs += calls;
    EXPECT_LE(calls, (fed - before) / kEngineFrame + 1);
    EXPECT_GE(calls, (fed - before) / kEngineFrame - 1);
  }
  EXPECT_EQ(rig.processor->ctx.voiceMeter->history.size(), fed / 320);
}

// Echo figures move only over windows with far-end activity; long runs are halved.
TEST(CaptureProcessor, EchoFiguresFromFarActiveWindowsAndHalving) {
  Rig rig(16000);
  rig.flags->echoCancel = true;
  rig.log->canceller_gain = 0.25f;  // 10 log10(16) = 12.04 dB removed
  EchoStats& stats = *rig.meters->echoStats;
  auto block = [&](int16_t near, int16_t far) {
    if (far != 0) {
      MutexLock lock(rig.echo->mutex);
      for (int i = 0; i < 160; ++i) rig.echo->samples.push_overwrite(far);
    }
    capture_process_block(*rig.processor, std::vector<int16_t>(160, near));
    (void)rig.out();
  };
  // Far end off: a second of capture moves nothing.
  for (int i = 0; i < 100; ++i) block(3000, 0);
  EXPECT_EQ(stats.removedDb.load(), 0.0f);
  EXPECT_EQ(stats.farActiveS.load(), 0.0f);

  for (int i = 0; i < 100; ++i) block(3000, 1000);
  EXPECT_NEAR(stats.removedDb.load(), 12.04f, 0.01f);
  EXPECT_FLOAT_EQ(stats.farActiveS.load(), 1.0f);
  EXPECT_FLOAT_EQ(stats.cancelledS.load(), 1.0f);

  // A near end too quiet to show the cancellation (RMS 60 <= 65): active, not cancelled.
  rig.log->canceller_gain = 0.5f;
  for (int i = 0; i < 100; ++i) block(60, 1000);
  EXPECT_NEAR(stats.removedDb.load(), 6.02f, 0.01f);
  EXPECT_FLOAT_EQ(stats.farActiveS.load(), 2.0f);
  EXPECT_FLOAT_EQ(stats.cancelledS.load(), 1.0f);

  // Far end silent again: frames stay active up to 200 after the last loud block's count
  // (199 more), then removedDb keeps its last value.
  rig.log->canceller_gain = 1.0f;
  for (int i = 0; i < 400; ++i) block(3000, 0);
  EXPECT_FLOAT_EQ(stats.farActiveS.load(), 3.99f);
  EXPECT_NEAR(stats.removedDb.load(), 0.0f, 0.01f);  // from the tail's two windows
  rig.log->canceller_gain = 0.5f;
  for (int i = 0; i < 100; ++i) block(3000, 0);
  EXPECT_NEAR(stats.removedDb.load(), 0.0f, 0.01f);

  // Past 6000 far-active frames both counts are halved.
  rig.log->canceller_gain = 0.25f;
  for (int i = 0; i < 5700; ++i) block(3000, 1000);
  EXPECT_FLOAT_EQ(stats.farActiveS.load(), 30.49f);  // 6099 halved
  EXPECT_FLOAT_EQ(stats.cancelledS.load(), (1.0f + 57.0f) / 2);
  EXPECT_TRUE(stats.on.load());
}

TEST(CaptureProcessor, FarEndFromBeforeSwitchOnIsNeverUsed) {
  Rig rig(16000);
  {
    MutexLock lock(rig.echo->mutex);
    for (int i = 0; i < 800; ++i) rig.echo->samples.push_overwrite(1000);
  }
  capture_process_block(*rig.processor, ramp(160));  // off: the reference is emptied
  EXPECT_EQ(echo_ref_ring_len(*rig.echo), 0u);
  {
    MutexLock lock(rig.echo->mutex);
    for (int i = 0; i < 800; ++i) rig.echo->samples.push_overwrite(1000);
  }
  rig.flags->echoCancel = true;
  capture_process_block(*rig.processor, ramp(160));
  EXPECT_EQ(echo_ref_ring_len(*rig.echo), 0u);
  EXPECT_EQ(rig.log->count("render 160"), 0u);
  EXPECT_EQ(rig.log->count("stages echo"), 0u);
}

// The canceller is in the path from the block whose far end is loud until 200 frames (2 s)
// after it; before and after, the captured samples pass as they are, with no engine delay.
TEST(CaptureProcessor, TheCancellerRunsOnlyWhileTheFarEndWasLoudWithin2s) {
  Rig rig(16000);
  rig.flags->echoCancel = true;
  rig.log->canceller_gain = 0.5f;
  std::vector<int16_t> out;
  auto block = [&](int16_t far) {
    {
      MutexLock lock(rig.echo->mutex);
      for (int i = 0; i < 160; ++i) rig.echo->samples.push_overwrite(far);
    }
    capture_process_block(*rig.processor, std::vector<int16_t>(160, 1000));
    const auto frames = rig.out();
    out.insert(out.end(), frames.begin(), frames.end());
  };
  for (int i = 0; i < 10; ++i) block(10);  // played, but too faint to echo
  block(1000);
  for (int i = 0; i < 249; ++i) block(0);
  ASSERT_EQ(out.size(), 260u * 160);
  std::vector<int16_t> expected(10 * 160, 1000);
  expected.resize(expected.size() + 201 * 160, 500);
  expected.resize(out.size(), 1000);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(rig.log->count("capture 160"), 201u);
  EXPECT_EQ(rig.log->count("stages echo"), 1u);
  EXPECT_EQ(rig.log->count("stages off"), 1u);
  EXPECT_TRUE(rig.meters->echoStats->on);
}

// A microphone whose floor stays clean for 3 s goes without the suppressor (the voice then
// comes from the detector); a second of noise brings it back.
TEST(CaptureProcessor, ACleanMicrophoneGoesWithoutTheSuppressorUntilItTurnsNoisy) {
  Rig rig(48000, true, false);
  rig.flags->noiseSuppression = true;
  rig.log->suppressor_gain = 0.5f;
  auto second = [&](int16_t level) {
    for (int i = 0; i < 100; ++i)
      capture_process_block(*rig.processor, std::vector<int16_t>(480, level));
    return rig.out();
  };
  const auto first = second(16);  // -66 dBFS
  EXPECT_EQ(first.front(), 8);
  EXPECT_EQ(second(16).back(), 8);
  EXPECT_EQ(second(16).back(), 8);  // found clean for 3 s with its last block
  EXPECT_EQ(second(16).front(), 16);
  EXPECT_TRUE(rig.meters->voice.load());
  EXPECT_EQ(second(3000).back(), 3000);  // found noisy with its last block
  EXPECT_EQ(second(3000).front(), 1500);
}

}  // namespace
}  // namespace tolvera
