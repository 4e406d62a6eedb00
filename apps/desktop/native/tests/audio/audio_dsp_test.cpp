// Resampling and take measurements.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "audio/dsp.hpp"
#include "audio/streams.hpp"

namespace tolvera {
namespace {

std::vector<int16_t> ramp(int16_t from, size_t n) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(Resampler, CreationRule) {
  struct Case {
    uint32_t in, out, factor;
    double ratio;
  };
  const Case cases[] = {
      {48000, 16000, 3, 3.0},     {16000, 8000, 2, 2.0},      {16000, 16000, 1, 1.0},
      {16000, 48000, 0, 1 / 3.0}, {44100, 16000, 0, 2.75625}, {16000, 0, 16000, 16000.0},
  };
  for (const auto& c : cases) {
    const Resampler r = resampler_new(c.in, c.out);
    EXPECT_EQ(r.factor, c.factor) << c.in << "->" << c.out;
    EXPECT_DOUBLE_EQ(r.ratio, c.ratio) << c.in << "->" << c.out;
    EXPECT_TRUE(r.pending.empty());
    EXPECT_EQ(r.position, 0.0);
    EXPECT_EQ(r.last, 0);
  }
}

TEST(Resampler, DecimationAveragesGroupsAndCarriesTheRest) {
  Resampler r = resampler_new(48000, 16000);
  const auto first = resample_i16(r, ramp(0, 1000));
  ASSERT_EQ(first.size(), 333u);
  EXPECT_EQ(first[0], 1);      // (0 + 1 + 2) / 3
  EXPECT_EQ(first[332], 997);  // (996 + 997 + 998) / 3
  ASSERT_EQ(r.pending, std::vector<int16_t>{999});
  const auto next = resample_i16(r, ramp(1000, 5));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], 1000);  // (999 + 1000 + 1001) / 3
  EXPECT_EQ(next[1], 1003);

  // Sums are divided with truncation toward zero.
  Resampler half = resampler_new(16000, 8000);
  EXPECT_EQ(resample_i16(half, std::vector<int16_t>{-3, 0, 3, 0, -32768, -32768, 32767, 32767}),
            (std::vector<int16_t>{-1, 1, -32768, 32767}));
}

TEST(Resampler, InterpolationIsContinuousAcrossCalls) {
  Resampler up = resampler_new(16000, 48000);
  EXPECT_EQ(resample_i16(up, std::vector<int16_t>{0, 300, 600}),
            (std::vector<int16_t>{0, 100, 200, 300, 400, 500, 600}));
  // The first outputs of the next call lie between the previous call's last sample and
  // this call's first.
  EXPECT_EQ(resample_i16(up, std::vector<int16_t>{900}), (std::vector<int16_t>{700, 800, 900}));

  // Halves round away from zero.
  Resampler twice = resampler_new(16000, 32000);
  EXPECT_EQ(resample_i16(twice, std::vector<int16_t>{-1, 0, 1}),
            (std::vector<int16_t>{-1, -1, 0, 1, 1}));
}

TEST(Resampler, EqualRatesCopy) {
  Resampler same = resampler_new(16000, 16000);
  const std::vector<int16_t> in{5, -7, 32767};
  EXPECT_EQ(resample_i16(same, in), in);
}

TEST(Resampler, EmptyCallChangesNothing) {
  for (auto [in, out] : {std::pair{16000u, 44100u}, std::pair{48000u, 16000u}}) {
    Resampler r = resampler_new(in, out);
    resample_i16(r, ramp(100, 7));
    const Resampler before = r;
    EXPECT_TRUE(resample_i16(r, {}).empty());
    EXPECT_EQ(r.pending, before.pending);
    EXPECT_EQ(r.position, before.position);
    EXPECT_EQ(r.last, before.last);
  }
}

// The read position advances by the ratio in 64-bit floats: 80 steps of 2.75625 land just
// below 220.5, so that output rounds down where exact arithmetic would round up.
TEST(Resampler, PositionAdvancesInDoubles) {
  Resampler r = resampler_new(44100, 16000);
  const auto out = resample_i16(r, ramp(0, 222));
  ASSERT_EQ(out.size(), 81u);
  EXPECT_EQ(out[79], 218);
  EXPECT_EQ(out[80], 220);
}

TEST(Resampler, SplitInputGivesTheSameSignalAsOneCall) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<int16_t> input(4801);
  for (auto& s : input) s = static_cast<int16_t>(sample(rng));

  const std::pair<uint32_t, uint32_t> rates[] = {
      {48000, 16000}, {16000, 48000}, {16000, 44100}, {44100, 16000},
      {16000, 8000},  {8000, 16000},  {96000, 16000}, {16000, 22050},
  };
  for (auto [in, out] : rates) {
    Resampler whole = resampler_new(in, out);
    const auto expected = resample_i16(whole, input);
    EXPECT_LE(expected.size(), resample_max_output(resampler_new(in, out), input.size()));

    Resampler parts = resampler_new(in, out);
    std::vector<int16_t> got;
    std::uniform_int_distribution<size_t> chunk(0, 700);
    for (size_t at = 0; at < input.size();) {
      const size_t n = std::min(chunk(rng), input.size() - at);
      const auto piece = resample_i16(parts, std::span(input).subspan(at, n));
      got.insert(got.end(), piece.begin(), piece.end());
      at += n;
    }
    if (whole.factor > 1) {
      EXPECT_EQ(got, expected) << in << "->" << out;  // whole groups: exact
      continue;
    }
    // Interpolating, the carried position differs from one call's only in its last bits:
    // a sample may round the other way, and the very last one may move to the next call.
    ASSERT_LE(std::max(got.size(), expected.size()) - std::min(got.size(), expected.size()), 1u)
        << in << "->" << out;
    int worst = 0;
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
      worst = std::max(worst, std::abs(int{got[i]} - int{expected[i]}));
    EXPECT_LE(worst, 1) << in << "->" << out;
  }
}

// A silent block takes the same time as any other: the same number of samples out and the
// same position carried, and the next block starts from silence.
TEST(Resampler, SilenceKeepsTheTimingOfAnyOtherBlock) {
  const std::vector<int16_t> silence(480, 0), hum(480, 1);
  const auto tone = ramp(-200, 480);
  const std::pair<uint32_t, uint32_t> rates[] = {
      {16000, 48000}, {24000, 44100}, {44100, 16000}, {16000, 22050}};
  for (auto [in, out] : rates) {
    Resampler quiet = resampler_new(in, out), humming = resampler_new(in, out);
    for (int round = 0; round < 3; ++round) {
      resample_i16(quiet, tone);
      resample_i16(humming, tone);
      // The first silent block still falls from the tone's last sample.
      for (int block = 0; block < 2; ++block) {
        const auto a = resample_i16(quiet, silence);
        const auto b = resample_i16(humming, hum);
        ASSERT_EQ(a.size(), b.size()) << in << "->" << out;
        EXPECT_EQ(quiet.position, humming.position) << in << "->" << out;
        EXPECT_EQ(quiet.last, 0);
        if (block == 1) {
          EXPECT_TRUE(std::ranges::all_of(a, [](int16_t s) { return s == 0; }));
        }
      }
    }
  }
  // From silence, a new block rises from zero.
  Resampler up = resampler_new(16000, 48000);
  resample_i16(up, tone);
  resample_i16(up, silence);
  EXPECT_EQ(resample_i16(up, std::vector<int16_t>{300}), (std::vector<int16_t>{100, 200, 300}));
}

// ---- Take measurements ----

VoiceMeter meter_of(const std::vector<VoiceBlock>& blocks, bool detector = false,
                    bool raw = false) {
  VoiceMeter m;
  m.history.assign(blocks.begin(), blocks.end());
  m.hasDetector = detector;
  m.raw = raw;
  return m;
}

// `noise` blocks at one level, then `speech` blocks at another, `clipped` of them clipping.
VoiceMeter take(size_t noise, float noise_db, size_t speech, float speech_db, size_t clipped = 0,
                bool raw = false) {
  std::vector<VoiceBlock> blocks(noise, VoiceBlock{noise_db, false, false});
  for (size_t i = 0; i < speech; ++i) blocks.push_back({speech_db, i < clipped, true});
  return meter_of(blocks, false, raw);
}

TEST(TakeMeasurement, TooLittleToJudge) {
  EXPECT_FALSE(measure_take(VoiceMeter{}));
  EXPECT_FALSE(measure_take(take(39, -80, 40, -20)));  // 79 blocks
  EXPECT_FALSE(measure_take(take(41, -80, 39, -20)));  // 80 blocks, 39 of speech
  EXPECT_TRUE(measure_take(take(40, -80, 40, -20)));
}

TEST(TakeMeasurement, VerdictTable) {
  struct Case {
    float speech_db, noise_db;
    size_t clipped;
    bool raw;
    MicLevel level;
    MicReason reason;
  };
  const Case cases[] = {
      {-20, -60, 0, false, MicLevel::Good, MicReason::None},
      {-38, -80, 0, false, MicLevel::Fair, MicReason::Quiet},
      {-30, -55, 0, false, MicLevel::Fair, MicReason::Noise},  // 25 dB apart
      {-30, -55, 0, true, MicLevel::Good, MicReason::None},
      {-30, -50, 0, false, MicLevel::Poor, MicReason::Noise},
      {-30, -50, 0, true, MicLevel::Fair, MicReason::Noise},
      {-30, -44, 0, true, MicLevel::Poor, MicReason::Noise},
      {-45, -90, 0, false, MicLevel::Poor, MicReason::Quiet},
      {-20, -60, 3, false, MicLevel::Fair, MicReason::Clip},  // 3 of 50 clipped
      {-45, -90, 3, false, MicLevel::Fair, MicReason::Clip},  // clipping is judged first
      {-20, -60, 2, false, MicLevel::Good, MicReason::None},  // 2 of 50 is tolerated
  };
  for (const auto& c : cases) {
    const auto q = measure_take(take(50, c.noise_db, 50, c.speech_db, c.clipped, c.raw));
    ASSERT_TRUE(q);
    const std::string label =
        std::to_string(c.speech_db) + "/" + std::to_string(c.noise_db) + (c.raw ? " raw" : "");
    EXPECT_EQ(mic_level_name(q->level), mic_level_name(c.level)) << label;
    EXPECT_EQ(mic_reason_name(q->reason), mic_reason_name(c.reason)) << label;
    EXPECT_EQ(q->voiceDb, c.speech_db);
    EXPECT_EQ(q->noiseDb, c.noise_db);
    EXPECT_EQ(q->snrDb, c.speech_db - c.noise_db);
    EXPECT_FLOAT_EQ(q->speechS, 1.0f);
    EXPECT_FLOAT_EQ(q->clipped, static_cast<float>(c.clipped) / 50.0f);
  }
}

TEST(TakeMeasurement, PercentilesOfTheHistory) {
  // Levels -99..0 dB, one block each, in shuffled order; speech is above floor + 9.
  std::vector<VoiceBlock> blocks;
  for (int i = 0; i < 100; ++i)
    blocks.push_back({static_cast<float>(-((i * 37) % 100)), false, false});
  const VoiceMeter m = meter_of(blocks);
  EXPECT_EQ(meter_noise_floor(m), -89.0f);  // index round(99 * 0.1) = 10
  const auto speech = meter_speech_blocks(m);
  EXPECT_EQ(speech.size(), 80u);  // -79 .. 0
  const auto q = measure_take(m);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->voiceDb, -16.0f);  // index round(79 * 0.8) = 63 of -79..0
}

TEST(TakeMeasurement, DetectorUsesQuietBlocksOnlyWhenThereAreEnough) {
  auto meter_with_quiet = [](int quiet) {
    std::vector<VoiceBlock> blocks;
    for (int i = 0; i < quiet; ++i)
      blocks.push_back({-80.0f + static_cast<float>(i), false, false});
    while (blocks.size() < 100) blocks.push_back({-20.0f, false, true});
    return meter_of(blocks, true);
  };
  const VoiceMeter nineteen = meter_with_quiet(19);
  EXPECT_EQ(meter_noise_floor(nineteen), -70.0f);
  EXPECT_EQ(meter_noise_estimate(nineteen), -70.0f);
  const VoiceMeter twenty = meter_with_quiet(20);
  EXPECT_EQ(meter_noise_estimate(twenty), -75.0f);  // index round(19 * 0.25) = 5

  // With a detector only blocks flagged as voice count as speech.
  VoiceMeter loud_noise = meter_with_quiet(20);
  for (int i = 0; i < 20; ++i) loud_noise.history.push_back({-10.0f, false, false});
  EXPECT_EQ(meter_speech_blocks(loud_noise).size(), 80u);
}

CalibTake take_of(std::vector<int16_t> samples, std::string verdict, float speech_s) {
  CalibTake take;
  take.samples = std::move(samples);
  take.verdict = std::move(verdict);
  take.speechS = speech_s;
  return take;
}

TEST(TakeJoin, GoodTakesInIndexOrderWithGaps) {
  std::map<uint32_t, CalibTake> takes;
  takes[3] = take_of({3, 3}, "good", 0.5f);
  takes[1] = take_of({1, 1, 1}, "good", 1.5f);
  takes[2] = take_of({2}, "low", 9.0f);
  const JoinedTakes joined = join_good_takes(takes, 16000);
  std::vector<int16_t> expected{1, 1, 1};
  expected.insert(expected.end(), 4800, 0);
  expected.insert(expected.end(), {3, 3});
  EXPECT_EQ(joined.samples, expected);
  EXPECT_FLOAT_EQ(joined.speechS, 2.0f);

  EXPECT_EQ(join_good_takes(takes, 44100).samples.size(), 3u + 13230u + 2u);
  EXPECT_TRUE(join_good_takes({}, 16000).samples.empty());
}

}  // namespace
}  // namespace tolvera
