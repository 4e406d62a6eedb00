// The calibration over scripted devices: the session's start and its failures, the live
// status, the recording limits, the takes' state machine and verdicts, the stop, the WAV
// export and the playback's hold.
#include "shell/calib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/backends.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/child_process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::AudioDirection;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioHost;
using platform::fake::FakeEndpointSpec;
using platform::fake::FakeStream;
using platform::fake::ManualClock;

using Holds = std::vector<std::pair<bool, bool>>;

class CalibTest : public ::testing::Test {
 protected:
  CalibEnv env() {
    return CalibEnv{{host_, memory_}, clock_, [this](bool hold, bool mic) {
                      std::lock_guard lock(mutex_);
                      holds_.emplace_back(hold, mic);
                      return engine_running_;
                    }};
  }
  void add_mic(StreamConfig config, std::optional<std::string> raw_error = "no direct capture") {
    host_.add_endpoint(
        AudioDirection::Input,
        {.id = "mic", .name = "USB Mic", .config = config, .raw_error = std::move(raw_error)});
    host_.set_default(AudioDirection::Input, "mic");
  }
  std::shared_ptr<FakeStream> mic_stream() {
    for (const auto& s : host_.streams())
      if (s->direction() == AudioDirection::Input && !s->released()) return s;
    return nullptr;
  }
  // Mono 16-bit samples into a mono I16 or stereo F32 stream, one block.
  void push(const std::vector<int16_t>& mono) {
    auto stream = mic_stream();
    ASSERT_TRUE(stream);
    if (stream->config().format == SampleFormat::I16) {
      ASSERT_TRUE(stream->push_i16(mono));
      return;
    }
    std::vector<float> frames;
    for (int16_t x : mono) frames.insert(frames.end(), 2, static_cast<float>(x) / 32767.0f);
    ASSERT_TRUE(stream->push_f32(frames));
  }
  // `seconds` of 20 ms blocks, the clock moving with them.
  void push_for(double seconds, uint32_t rate, const std::function<int16_t(size_t)>& sample) {
    const size_t block = rate / 50;
    const auto blocks = static_cast<size_t>(std::lround(seconds * 50));
    for (size_t b = 0; b < blocks; ++b) {
      std::vector<int16_t> mono(block);
      for (size_t i = 0; i < block; ++i) mono[i] = sample(pushed_ + i);
      pushed_ += block;
      push(mono);
      clock_.advance(20ms);
    }
  }
  CalibStatus status() {
    auto s = calib_status(slot_, clock_);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(CalibStatus{});
  }
  Holds holds() {
    std::lock_guard lock(mutex_);
    return holds_;
  }

  FakeAudioHost host_;
  DeviceMemory memory_;
  ManualClock clock_;
  CalibSlot slot_;
  std::mutex mutex_;
  Holds holds_;
  bool engine_running_ = false;
  size_t pushed_ = 0;
  test::LogCapture logs_;
};

const StreamConfig kStereoFloat{48000, 2, SampleFormat::F32};
const StreamConfig kMono16k{16000, 1, SampleFormat::I16};

int16_t noise(size_t i) {
  return static_cast<int16_t>(static_cast<int>((i * 7919u) % 61u) - 30);
}
int16_t tone(size_t i) {
  return static_cast<int16_t>(8000.0 * std::sin(static_cast<double>(i) * 0.39) + noise(i));
}

TEST_F(CalibTest, NoSessionAndCancelReleaseTheHold) {
  EXPECT_EQ(calib_status(slot_, clock_).error(), "not_started");
  calib_cancel_blocking(slot_, env());
  EXPECT_EQ(holds(), (Holds{{false, false}}));
  EXPECT_EQ(calib_begin(slot_, 0).error(), "not_started");
  EXPECT_EQ(calib_end(slot_, 0, false).error(), "not_started");
  EXPECT_EQ(calib_drop(slot_, 0).error(), "not_started");
  EXPECT_EQ(calib_wav_blocking(slot_).error(), "not_started");
  EXPECT_EQ(calib_stop_blocking(slot_, env()).error(), "not_started");
  EXPECT_EQ(holds().back(), std::make_pair(false, false));

  add_mic(kStereoFloat);
  ASSERT_TRUE(calib_start_blocking(slot_, env(), false, false));
  calib_cancel_blocking(slot_, env());
  EXPECT_EQ(calib_status(slot_, clock_).error(), "not_started");
  EXPECT_EQ(host_.live_streams(), 0u);
}

TEST_F(CalibTest, StartOnAStereoFloatMicrophoneAndTheLiveLevel) {
  add_mic(kStereoFloat);
  auto reply = calib_start_blocking(slot_, env(), true, false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(write_calib_start_reply(*reply),
            R"({"device":"USB Mic","raw":false,"engineRunning":false})");
  EXPECT_EQ(holds(), (Holds{{true, true}}));
  EXPECT_TRUE(logs_.contains("[calib] gravando \"USB Mic\": 48000 Hz"));
  EXPECT_FALSE(logs_.contains("RAW"));

  CalibStatus s = status();
  EXPECT_TRUE(s.recording);
  EXPECT_EQ(s.levelDb, -90.0f);
  EXPECT_EQ(s.peakDb, -90.0f);
  EXPECT_FALSE(s.clip);
  EXPECT_NEAR(s.level, 6.957e-5f, 1e-7f);
  EXPECT_FALSE(s.reading);

  // A window closes with the first block 0.1 s after it opened. 14896 is -6.8478 dBFS,
  // 14892 is -6.8501.
  struct Case {
    int16_t peak;
    float level;
  };
  for (Case c : {Case{14896, 1.0f}, Case{14892, 0.99982f}}) {
    push({c.peak, 0, 0, 0});
    clock_.advance(100ms);
    push({0, 0});
    s = status();
    EXPECT_NEAR(s.peakDb, 20.0f * std::log10(c.peak / 32768.0f), 1e-4f);
    EXPECT_NEAR(s.level, c.level, 2e-5f) << c.peak;
    EXPECT_LE(s.level, 1.0f);
  }
  EXPECT_EQ(write_calib_status(status()).substr(0, 32), R"({"recording":true,"elapsedS":0.0)");
}

TEST_F(CalibTest, FreeModeStopsAt125SecondsWithTheCrossingBlockWhole) {
  add_mic(kMono16k);
  ASSERT_TRUE(calib_start_blocking(slot_, env(), false, false));
  const std::vector<int16_t> block(15700, 100);  // 16000 × 125 is not a multiple of it
  for (int i = 0; i < 127; ++i) push(block);
  const size_t kept = 128 * 15700;  // 127 × 15700 < 2,000,000 ≤ 128 × 15700
  for (int i = 0; i < 2; ++i) push(block);
  CalibStatus s = status();
  EXPECT_FLOAT_EQ(s.elapsedS, static_cast<float>(kept) / 16000.0f);
  EXPECT_FALSE(s.recording);
  auto stop = calib_stop_blocking(slot_, env());
  ASSERT_TRUE(stop);
  EXPECT_FLOAT_EQ(stop->durationS, static_cast<float>(kept) / 16000.0f);
  EXPECT_FALSE(status().recording);
  auto wav = calib_wav_blocking(slot_);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 44u + 2u * ((kept - 1) * 3 / 2 + 1));  // positions 0, 2/3, ... ≤ kept - 1
}

TEST_F(CalibTest, StartFailures) {
  struct Case {
    const char* what;
    std::expected<StreamConfig, std::string> config;
    std::optional<std::string> build_error;
    std::string want;
  };
  const Case cases[] = {
      {"a 32-bit integer format",
       StreamConfig{48000, 2, SampleFormat::I32},
       {},
       "formato não suportado: I32"},
      {"an 8-bit format",
       StreamConfig{48000, 1, SampleFormat::U8},
       {},
       "formato não suportado: U8"},
      {"no configuration",
       std::unexpected(std::string("gone")),
       {},
       "sem configuração de captura padrão: gone"},
      {"a stream that cannot be built", kStereoFloat, "busy",
       "não foi possível abrir o microfone: busy"},
  };
  engine_running_ = true;
  for (const Case& c : cases) {
    FakeAudioHost host;
    host.add_endpoint(AudioDirection::Input,
                      {.id = "m", .name = "Mic", .config = c.config, .build_error = c.build_error});
    host.set_default(AudioDirection::Input, "m");
    CalibEnv e = env();
    CalibEnv with_host{{host, memory_}, clock_, e.hold};
    auto reply = calib_start_blocking(slot_, with_host, false, false);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), c.want) << c.what;
    EXPECT_EQ(holds().back(), std::make_pair(false, false)) << c.what;
    EXPECT_EQ(calib_status(slot_, clock_).error(), "not_started");
  }
  auto none = calib_start_blocking(slot_, env(), false, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("microfone: ")) << none.error();
}

TEST_F(CalibTest, DirectCaptureUnavailableFallsBackWithTheWarning) {
  add_mic(kStereoFloat);
  auto reply = calib_start_blocking(slot_, env(), false, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->raw);
  EXPECT_TRUE(logs_.contains("[calib] modo RAW indisponível, usando o normal: no direct capture"));
  EXPECT_FALSE(mic_stream()->input_options().raw);

  FakeAudioHost direct;
  direct.add_endpoint(AudioDirection::Input, {.id = "m", .name = "Mic", .config = kStereoFloat});
  direct.set_default(AudioDirection::Input, "m");
  CalibEnv e = env();
  auto raw = calib_start_blocking(slot_, CalibEnv{{direct, memory_}, clock_, e.hold}, false, true);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(raw->raw);
  EXPECT_TRUE(direct.last_stream()->input_options().raw);
  calib_cancel_blocking(slot_, env());
}

// A capture whose stream dies (unplugged, the sound server gone) records nothing more: the
// status says so at once and for good, in either mode, while an error that leaves the stream
// running changes nothing. What was recorded up to the loss is stopped and exported as usual.
TEST_F(CalibTest, ALostMicrophoneEndsTheRecordingAndKeepsWhatItHad) {
  using platform::StreamErrorKind;
  struct Case {
    StreamErrorKind kind;
    bool reading;
    bool ends;
  };
  add_mic(kMono16k);
  for (Case c : {Case{StreamErrorKind::DeviceInvalidated, false, true},
                 Case{StreamErrorKind::EndpointCreateFailed, true, true},
                 Case{StreamErrorKind::ResourcesInvalidated, true, true},
                 Case{StreamErrorKind::Other, true, false}}) {
    const auto what = static_cast<int>(c.kind);
    ASSERT_TRUE(calib_start_blocking(slot_, env(), false, false));
    if (c.reading) {
      ASSERT_TRUE(calib_begin(slot_, 0));
    }
    push_for(0.5, 16000, tone);
    ASSERT_TRUE(mic_stream()->raise_error(c.kind, "the input device was lost: gone"));
    for (int poll = 0; poll < 2; ++poll) {
      CalibStatus s = status();
      EXPECT_EQ(s.recording, !c.ends) << what;
      EXPECT_FLOAT_EQ(s.elapsedS, 0.5f) << what;
    }
  }
  EXPECT_TRUE(logs_.contains("[calib] the input device was lost: gone"));

  // The last session lost nothing; this one loses its microphone in free mode.
  ASSERT_TRUE(calib_start_blocking(slot_, env(), false, false));
  push_for(0.5, 16000, tone);
  ASSERT_TRUE(mic_stream()->raise_error(StreamErrorKind::DeviceInvalidated, "gone"));
  EXPECT_FALSE(status().recording);
  auto stop = calib_stop_blocking(slot_, env());
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_FLOAT_EQ(stop->durationS, 0.5f);
  EXPECT_FALSE(status().recording);
  EXPECT_EQ(host_.live_streams(), 0u);
  auto wav = calib_wav_blocking(slot_);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 44u + 2u * 11999u);  // 24 kHz positions 0, 2/3, ... <= 7999
}

// A device whose configuration read never returns until the test lets it.
class StallingDevice final : public platform::AudioDevice {
 public:
  AudioDirection direction() const override { return AudioDirection::Input; }
  std::expected<std::string, std::string> name() const override { return "Stalled"; }
  std::expected<std::string, std::string> id() const override { return "stalled"; }
  std::expected<StreamConfig, std::string> default_output_config() const override {
    return std::unexpected(std::string("no"));
  }
  std::expected<StreamConfig, std::string> default_input_config() const override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return released_; });
    return std::unexpected(std::string("late"));
  }
  std::expected<std::unique_ptr<platform::AudioStream>, std::string> build_output_stream(
      const StreamConfig&, platform::OutputCallback, platform::StreamErrorCallback) override {
    return std::unexpected(std::string("no"));
  }
  std::expected<std::unique_ptr<platform::AudioStream>, std::string> build_input_stream(
      const StreamConfig&, platform::InputCallback, platform::StreamErrorCallback,
      const platform::InputOptions&) override {
    return std::unexpected(std::string("no"));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool released_ = false;
};

class StallingHost final : public platform::AudioHost {
 public:
  std::string_view name() const override { return "Stalling"; }
  bool loopback_supported() const override { return false; }
  std::expected<std::vector<platform::AudioDevicePtr>, std::string> devices(
      AudioDirection direction) override {
    if (direction == AudioDirection::Output) return std::vector<platform::AudioDevicePtr>{};
    return std::vector<platform::AudioDevicePtr>{device};
  }
  platform::AudioDevicePtr default_device(AudioDirection direction) override {
    return direction == AudioDirection::Input ? device : nullptr;
  }
  std::shared_ptr<StallingDevice> device = std::make_shared<StallingDevice>();
};

TEST_F(CalibTest, AMicrophoneThatNeverAnswersReleasesTheHeldTranslation) {
  StallingHost host;
  engine_running_ = true;
  CalibEnv e = env();
  CalibEnv stalling{{host, memory_}, clock_, e.hold, 300ms};
  auto reply = calib_start_blocking(slot_, stalling, true, false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "o microfone não respondeu");
  EXPECT_EQ(holds(), (Holds{{true, true}, {false, false}}));
  EXPECT_EQ(calib_status(slot_, clock_).error(), "not_started");
  host.device->release();  // the abandoned thread replies to nobody and ends
}

// ---- Takes ----

class CalibTakes : public CalibTest {
 protected:
  void SetUp() override {
    add_mic(kMono16k);
    ASSERT_TRUE(calib_start_blocking(slot_, env(), false, false));
    push_for(1.0, 16000, noise);  // the room before the first phrase
  }
  // A reading: `lead` s of the room, `seconds` of voice, `trail` s of the room.
  CalibTake record_take(uint32_t idx, double seconds, bool forced, double lead = 0.4,
                        double trail = 0.0) {
    EXPECT_TRUE(calib_begin(slot_, idx));
    push_for(lead, 16000, noise);
    push_for(seconds, 16000, tone);
    push_for(trail, 16000, noise);
    auto take = calib_end(slot_, idx, forced);
    EXPECT_TRUE(take) << take.error();
    return take.value_or(CalibTake{});
  }
};

TEST_F(CalibTakes, AGoodTakeLosesItsTailWhenNotForced) {
  CalibTake take = record_take(3, 1.2, false, 0.4, 0.4);
  EXPECT_EQ(take.verdict, "good");
  EXPECT_FLOAT_EQ(take.durationS, 1.5f);
  EXPECT_NEAR(take.speechS, 1.2f, 0.05f);
  EXPECT_NEAR(take.voiceDb, 20.0f * std::log10(8000.0f / 32768.0f / std::sqrt(2.0f)), 0.5f);
  EXPECT_LT(take.noiseDb, -55.0f);
  EXPECT_LE(take.blocksDb.size(), 15u);
  EXPECT_GE(take.blocksDb.size(), 14u);
  EXPECT_TRUE(take.samples.empty());  // the answer carries no audio
  EXPECT_TRUE(logs_.contains("[calib] frase 3: 1.5 s, fala 1.2 s, voz -15 dBFS"));
  const std::string json = write_calib_take(take);
  EXPECT_TRUE(json.starts_with(R"({"idx":3,"durationS":1.5,"speechS":)")) << json;
  EXPECT_NE(json.find(R"("verdict":"good","blocksDb":[)"), std::string::npos) << json;

  // Forced: nothing is cut, and a take still speaking at its end is cut off.
  CalibTake forced = record_take(4, 1.6, true);
  EXPECT_EQ(forced.verdict, "cutEnd");
  EXPECT_FLOAT_EQ(forced.durationS, 2.0f);
  CalibTake ended = record_take(5, 1.6, false);
  EXPECT_EQ(ended.verdict, "good");
}

TEST_F(CalibTakes, TheTakeStateMachine) {
  EXPECT_EQ(calib_end(slot_, 0, false).error(), "not_open");
  ASSERT_TRUE(calib_begin(slot_, 1));
  EXPECT_EQ(calib_end(slot_, 2, false).error(), "not_open");  // take 1 stays open
  push_for(0.2, 16000, tone);
  EXPECT_FLOAT_EQ(status().elapsedS, 0.2f);
  ASSERT_TRUE(calib_end(slot_, 1, true));
  EXPECT_EQ(calib_end(slot_, 1, true).error(), "not_open");
  EXPECT_FLOAT_EQ(status().elapsedS, 0.0f);
  EXPECT_TRUE(status().recording);  // reading mode between takes

  // Between takes nothing is recorded.
  push_for(0.5, 16000, tone);
  EXPECT_FLOAT_EQ(status().elapsedS, 0.0f);

  // The same index again replaces the stored take.
  CalibTake first = record_take(3, 1.0, true);
  CalibTake again = record_take(3, 2.0, true);
  EXPECT_FLOAT_EQ(first.durationS, 1.4f);
  EXPECT_FLOAT_EQ(again.durationS, 2.4f);
  EXPECT_TRUE(calib_drop(slot_, 99));  // never recorded
  auto stop = calib_stop_blocking(slot_, env());
  ASSERT_TRUE(stop);
  EXPECT_EQ(calib_begin(slot_, 5).error(), "stopped");
  EXPECT_EQ(calib_end(slot_, 3, false).error(), "not_open");
  EXPECT_EQ(calib_play_blocking(slot_, env(), 7).error(), "no_take");
}

TEST_F(CalibTakes, TakesAreBounded) {
  for (uint32_t i = 0; i < kCalibTakesMax; ++i) {
    ASSERT_TRUE(calib_begin(slot_, i));
    ASSERT_TRUE(calib_end(slot_, i, true)) << i;
  }
  ASSERT_TRUE(calib_begin(slot_, 1000));
  EXPECT_EQ(calib_end(slot_, 1000, true).error(), "too_many_takes");
  ASSERT_TRUE(calib_begin(slot_, 5));  // an index already stored may be recorded again
  EXPECT_TRUE(calib_end(slot_, 5, true));
}

TEST_F(CalibTakes, AThirtySecondTakeStopsGrowingButTheLiveMeterGoesOn) {
  ASSERT_TRUE(calib_begin(slot_, 0));
  push_for(31.0, 16000, tone);
  EXPECT_FLOAT_EQ(status().elapsedS, 30.0f);
  auto take = calib_end(slot_, 0, true);
  ASSERT_TRUE(take);
  EXPECT_FLOAT_EQ(take->durationS, 30.0f);
  EXPECT_LE(take->blocksDb.size(), 301u);
}

// ---- Verdicts ----

VoiceMeter meter_of(const std::vector<VoiceBlock>& blocks) {
  VoiceMeter m = voice_meter_new(16000);
  m.history.set_limit(kVoiceHistoryLimitMax);
  m.history.assign(blocks.begin(), blocks.end());
  return m;
}

// `quiet` blocks at -70 dB, then `speech` blocks at `db` of which the first `clipped` clip,
// then `tail` quiet blocks.
std::vector<VoiceBlock> take_blocks(size_t quiet, size_t speech, float db, size_t clipped = 0,
                                    size_t tail = 6) {
  std::vector<VoiceBlock> out(quiet, VoiceBlock{-70.0f, false, false});
  for (size_t i = 0; i < speech; ++i) out.push_back({db, i < clipped, false});
  out.insert(out.end(), tail, VoiceBlock{-70.0f, false, false});
  return out;
}

TEST(CalibVerdict, Rules) {
  struct Case {
    const char* what;
    std::vector<VoiceBlock> blocks;
    std::optional<float> background;
    bool raw;
    bool forced;
    std::string want;
  };
  const Case cases[] = {
      {"30 speech blocks", take_blocks(60, 30, -20.0f), -70.0f, false, false, "none"},
      {"31 speech blocks", take_blocks(60, 31, -20.0f), -70.0f, false, false, "good"},
      {"2 of 40 clipped", take_blocks(60, 40, -20.0f, 2), -70.0f, false, false, "good"},
      {"3 of 59 clipped", take_blocks(60, 59, -20.0f, 3), -70.0f, false, false, "hot"},
      {"voice at -42 exactly", take_blocks(60, 40, -42.0f), -70.0f, false, false, "good"},
      {"voice below -42", take_blocks(60, 40, -42.5f), -70.0f, false, false, "low"},
      {"22 dB above the room", take_blocks(60, 40, -30.0f), -52.0f, false, false, "good"},
      {"21.5 dB above the room", take_blocks(60, 40, -30.0f), -51.5f, false, false, "noise"},
      {"15 dB above the room, direct", take_blocks(60, 40, -30.0f), -45.0f, true, false, "good"},
      {"14.5 dB above the room, direct", take_blocks(60, 40, -30.0f), -44.5f, true, false, "noise"},
      {"no room estimate", take_blocks(60, 40, -30.0f), std::nullopt, false, false, "good"},
      {"forced, speaking at the end", take_blocks(60, 40, -20.0f, 0, 5), -70.0f, false, true,
       "cutEnd"},
      {"forced, quiet end", take_blocks(60, 40, -20.0f, 0, 6), -70.0f, false, true, "good"},
      {"not forced, speaking at the end", take_blocks(60, 40, -20.0f, 0, 0), -70.0f, false, false,
       "good"},
      {"fewer than six blocks, all loud", take_blocks(0, 5, -20.0f, 0, 0), -70.0f, false, true,
       "none"},
  };
  for (const Case& c : cases) {
    const TakeRating r = rate_calib_take(meter_of(c.blocks), c.background, c.raw, c.forced);
    EXPECT_EQ(r.verdict, c.want) << c.what;
  }
  const TakeRating thirty =
      rate_calib_take(meter_of(take_blocks(60, 30, -20.0f)), -70.0f, false, false);
  EXPECT_EQ(thirty.speechS, 30 * 0.02f);
  const TakeRating empty = rate_calib_take(meter_of({}), std::nullopt, false, true);
  EXPECT_EQ(empty.verdict, "none");
  EXPECT_EQ(empty.voiceDb, -90.0f);
  EXPECT_EQ(empty.noiseDb, -90.0f);
}

// ---- Stop, export, playback ----

CalibTake take_of(std::vector<int16_t> samples, std::string verdict, float speech_s) {
  CalibTake take;
  take.samples = std::move(samples);
  take.verdict = std::move(verdict);
  take.speechS = speech_s;
  return take;
}

TEST_F(CalibTest, TwoGoodTakesJoinWithAGapAndExportAsPairMeans) {
  add_mic(kStereoFloat);
  ASSERT_TRUE(calib_start_blocking(slot_, env(), false, false));
  ASSERT_TRUE(calib_begin(slot_, 0));
  ASSERT_TRUE(calib_end(slot_, 0, true));
  // Takes of 2 s and 1 s as the rating would have left them, and one that is not good.
  {
    MutexLock lock(slot_.mutex);
    auto s = slot_.session->capture->state.lock();
    s->takes[0] = take_of(std::vector<int16_t>(96000, 100), "good", 1.5f);
    s->takes[2] = take_of(std::vector<int16_t>(48000, 300), "good", 0.75f);
    s->takes[1] = take_of(std::vector<int16_t>(48000, 999), "cutEnd", 1.0f);
  }
  EXPECT_EQ(calib_wav_blocking(slot_).error(), "still_recording");
  auto stop = calib_stop_blocking(slot_, env());
  ASSERT_TRUE(stop);
  EXPECT_FLOAT_EQ(stop->durationS, 3.3f);
  EXPECT_FLOAT_EQ(stop->speechS, 2.25f);
  EXPECT_EQ(write_calib_stop_reply(*stop),
            R"({"device":"USB Mic","durationS":3.3,"speechS":2.25,"reading":null})");
  EXPECT_TRUE(logs_.contains("[calib] fim: 3.3 s (2 frases boas), leitura None"));
  EXPECT_EQ(holds().back(), std::make_pair(false, false));

  auto wav = calib_wav_blocking(slot_);
  ASSERT_TRUE(wav);
  const size_t n = (96000 + 14400 + 48000) / 2;
  ASSERT_EQ(wav->size(), 44 + 2 * n);
  auto sample = [&](size_t i) {
    int16_t v;
    std::memcpy(&v, wav->data() + 44 + 2 * i, 2);
    return v;
  };
  EXPECT_EQ(sample(0), 100);
  EXPECT_EQ(sample(48000), 0);
  EXPECT_EQ(sample(n - 1), 300);

  // A take dropped after the stop leaves the export.
  ASSERT_TRUE(calib_drop(slot_, 0));
  EXPECT_EQ(calib_wav_blocking(slot_)->size(), 44u + 2u * 24000u);
  ASSERT_TRUE(calib_drop(slot_, 2));
  EXPECT_EQ(calib_wav_blocking(slot_)->size(), 44u);
}

TEST(CalibWav, HeaderAndRates) {
  const std::vector<uint8_t> wav = calib_wav_bytes(std::vector<int16_t>{1, -2});
  const std::vector<uint8_t> want = {'R',  'I',  'F', 'F', 40,   0,    0, 0, 'W', 'A', 'V',  'E',
                                     'f',  'm',  't', ' ', 16,   0,    0, 0, 1,   0,   1,    0,
                                     0xC0, 0x5D, 0,   0,   0x80, 0xBB, 0, 0, 2,   0,   16,   0,
                                     'd',  'a',  't', 'a', 4,    0,    0, 0, 1,   0,   0xFE, 0xFF};
  EXPECT_EQ(wav, want);
  const std::vector<uint8_t> empty = calib_wav_bytes({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty[4], 36);
  EXPECT_EQ(empty[40], 0);
}

TEST_F(CalibTest, FreeModeExportsAt24kHz) {
  struct Case {
    StreamConfig config;
    std::vector<int16_t> in;
    std::vector<int16_t> want;
  };
  const Case cases[] = {
      {kStereoFloat, {100, 200, 300, 501}, {150, 400}},
      // 16 kHz is interpolated: positions 0, 2/3, 4/3, 2, ...
      {kMono16k, {300, 0, 300}, {300, 100, 100, 300}},
  };
  for (const Case& c : cases) {
    FakeAudioHost host;
    host.add_endpoint(AudioDirection::Input, {.id = "m", .name = "Mic", .config = c.config});
    host.set_default(AudioDirection::Input, "m");
    CalibEnv e = env();
    CalibEnv with_host{{host, memory_}, clock_, e.hold};
    ASSERT_TRUE(calib_start_blocking(slot_, with_host, false, false));
    auto stream = host.last_stream();
    if (c.config.format == SampleFormat::I16) {
      stream->push_i16(c.in);
    } else {
      std::vector<float> frames;
      for (int16_t x : c.in) frames.insert(frames.end(), 2, static_cast<float>(x) / 32767.0f);
      stream->push_f32(frames);
    }
    ASSERT_TRUE(calib_stop_blocking(slot_, with_host));
    auto wav = calib_wav_blocking(slot_);
    ASSERT_TRUE(wav);
    std::vector<int16_t> got((wav->size() - 44) / 2);
    std::memcpy(got.data(), wav->data() + 44, got.size() * 2);
    EXPECT_EQ(got, c.want);
  }
  // Nothing recorded: a header alone.
  add_mic(kStereoFloat);
  ASSERT_TRUE(calib_start_blocking(slot_, env(), false, false));
  ASSERT_TRUE(calib_stop_blocking(slot_, env()));
  auto empty = calib_wav_blocking(slot_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 44u);
  EXPECT_EQ((*empty)[4], 36);
}

TEST_F(CalibTakes, PlayingATakeHoldsTheTranslationAndKeepsItHeldWhileRecording) {
  host_.add_endpoint(AudioDirection::Output, {.id = "spk", .name = "Speakers"});
  host_.set_default(AudioDirection::Output, "spk");
  record_take(2, 1.0, true);
  engine_running_ = true;
  holds_.clear();
  auto played = calib_play_blocking(slot_, env(), 2);
  ASSERT_TRUE(played) << played.error();
  EXPECT_FLOAT_EQ(*played, 1.4f);  // at 16 kHz already
  EXPECT_EQ(holds(), (Holds{{true, true}, {true, false}}));
  EXPECT_EQ(host_.live_streams(), 1u);  // the microphone only: the playback's stream is closed

  EXPECT_EQ(calib_play_blocking(slot_, env(), 9).error(), "no_take");
  ASSERT_TRUE(calib_stop_blocking(slot_, env()));
  holds_.clear();
  ASSERT_TRUE(calib_play_blocking(slot_, env(), 2));
  EXPECT_EQ(holds(), (Holds{{true, true}, {false, false}}));

  calib_cancel_blocking(slot_, env());
  holds_.clear();
  EXPECT_EQ(calib_play_blocking(slot_, env(), 2).error(), "not_started");
  EXPECT_EQ(holds(), (Holds{{true, true}, {false, false}}));
}

// ---- Against a private sound server ----

// A 1 kHz tone played into a null sink reaches the default microphone, a source remapped from
// that sink's monitor (44.1 kHz: no voice detector, so a tone counts as speech), and comes
// out of the WAV export at its level.
TEST(CalibPulse, AToneReadAsATakeIsInTheExportAtItsLevel) {
  test::PulseDaemon daemon;
  if (!daemon.running()) GTEST_SKIP() << "no private sound server: " << daemon.error();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"load-module", "module-null-sink", "sink_name=feed", "rate=44100",
                                 "channels=1", "sink_properties=device.description=Feed"},
        std::vector<std::string>{"load-module", "module-remap-source", "master=feed.monitor",
                                 "source_name=reader", "rate=44100", "channels=1",
                                 "source_properties=device.description=Reader"},
        std::vector<std::string>{"set-default-source", "reader"}}) {
    auto done = daemon.pactl(args);
    ASSERT_TRUE(done) << done.error();
  }
  test::TempDir dir;
  const std::string tone = (dir.path() / "tone.wav").string();
  auto made = test::run_program("/usr/bin/sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", tone,
                                                 "synth", "1.5", "sine", "1000", "vol", "0.25"});
  ASSERT_TRUE(made.exited && made.exit_code == 0) << made.err;

  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  auto clock = platform::make_system_clock();
  CalibEnv env{{*host, memory}, *clock, [](bool, bool) { return false; }};
  CalibSlot slot;
  test::LogCapture logs;
  auto started = calib_start_blocking(slot, env, false, false);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->device, "Reader");
  ASSERT_TRUE(calib_begin(slot, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the room before reading
  auto played = test::run_program("/usr/bin/paplay", {"--device=feed", tone});
  ASSERT_TRUE(played.exited && played.exit_code == 0) << played.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // silence, later cut
  auto take = calib_end(slot, 0, false);
  ASSERT_TRUE(take) << take.error();
  EXPECT_EQ(take->verdict, "good") << write_calib_take(*take);
  EXPECT_NEAR(take->voiceDb, -15.05f, 1.0f);
  auto stop = calib_stop_blocking(slot, env);
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_NEAR(stop->durationS, take->durationS, 1e-3f);
  EXPECT_TRUE(logs.contains("[calib] fim: "));

  auto wav = calib_wav_blocking(slot);
  ASSERT_TRUE(wav);
  std::vector<int16_t> samples((wav->size() - 44) / 2);
  std::memcpy(samples.data(), wav->data() + 44, samples.size() * 2);
  // The loud 10 ms windows hold the tone: RMS 20 log10(0.25 / sqrt 2) = -15.05 dBFS.
  std::vector<double> loud;
  for (size_t at = 0; at + 240 <= samples.size(); at += 240) {
    double sum = 0;
    for (size_t i = at; i < at + 240; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const double db = 10.0 * std::log10(std::max(sum / 240.0, 1e-3) / (32768.0 * 32768.0));
    if (db > -30.0) loud.push_back(db);
  }
  ASSERT_GE(loud.size(), 100u) << "less than 1 s of the 1.5 s tone in the export";
  std::sort(loud.begin(), loud.end());
  EXPECT_NEAR(loud[loud.size() / 2], -15.05, 1.0);
}

// The sound server dies under a running calibration: the status stops saying that it
// records, and the stop and the export still answer with what came before.
TEST(CalibPulse, ASoundServerThatDiesEndsTheRecording) {
  test::PulseDaemon daemon;
  if (!daemon.running()) GTEST_SKIP() << "no private sound server: " << daemon.error();
  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  auto clock = platform::make_system_clock();
  CalibEnv env{{*host, memory}, *clock, [](bool, bool) { return false; }};
  CalibSlot slot;
  test::LogCapture logs;
  ASSERT_TRUE(calib_start_blocking(slot, env, false, false));
  auto status = [&] {
    auto s = calib_status(slot, *clock);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(CalibStatus{});
  };
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  ASSERT_TRUE(eventually([&] { return status().elapsedS >= 0.2f; }));
  EXPECT_TRUE(status().recording);

  daemon.kill();
  ASSERT_TRUE(eventually([&] { return !status().recording; }));
  EXPECT_TRUE(logs.contains("[calib] the input device was lost"));
  auto stop = calib_stop_blocking(slot, env);
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_GE(stop->durationS, 0.2f);
  auto wav = calib_wav_blocking(slot);
  ASSERT_TRUE(wav);
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
  EXPECT_GE(wav->size(), 44u + 2u * 4800u);
}

}  // namespace
}  // namespace tolvera
