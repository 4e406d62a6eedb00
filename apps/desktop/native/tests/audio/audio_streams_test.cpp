// Output streams on the fake audio host, stream errors, downmix and the level probe.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "audio/devices.hpp"
#include "audio/streams.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::AudioDirection;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::StreamErrorKind;
using platform::fake::FakeAudioHost;
using platform::fake::FakeEndpointSpec;
using platform::fake::FakeStream;

class AudioStreams : public ::testing::Test {
 protected:
  AudioDevicePtr output(std::string id, StreamConfig config) {
    host_->add_endpoint(AudioDirection::Output, {.id = id, .name = id, .config = config});
    return device(AudioDirection::Output, id);
  }
  AudioDevicePtr input(std::string id, StreamConfig config) {
    host_->add_endpoint(AudioDirection::Input, {.id = id, .name = id, .config = config});
    return device(AudioDirection::Input, id);
  }
  AudioDevicePtr device(AudioDirection d, const std::string& id) {
    const auto list = host_->devices(d);
    for (const auto& dev : *list)
      if (dev->id() == id) return dev;
    return nullptr;
  }

  std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
};

// ---- Output streams ----

TEST_F(AudioStreams, DeviceFormatsAndLayouts) {
  struct Case {
    uint16_t channels;
    SampleFormat format;
    std::vector<float> expected;  // first frame, then the second
  };
  // The source plays 1000 then -3001; left gain 1, right gain 0.5.
  const Case cases[] = {
      {1, SampleFormat::I16, {750, -2250}},  // (1000 + 500) / 2, (-3001 - 1500) / 2
      {2, SampleFormat::I16, {1000, 500, -3001, -1500}},
      {6, SampleFormat::I16, {1000, 500, 0, 0, 0, 0, -3001, -1500, 0, 0, 0, 0}},
      {2, SampleFormat::F32, {1000 / 32768.0f, 500 / 32768.0f, -3001 / 32768.0f, -1500 / 32768.0f}},
      {1, SampleFormat::F32, {750 / 32768.0f, -2250 / 32768.0f}},
  };
  for (const auto& c : cases) {
    const std::string id =
        fmt::format("dev{}{}", c.channels, platform::sample_format_name(c.format));
    auto dev = output(id, {16000, c.channels, c.format});
    auto queue = playback_queue_new();
    playback_queue_append(*queue, std::vector<int16_t>{1000, -3001});
    auto stream = open_output_stream(dev, "cable", {{queue, output_gains_new(true, 1.0f, 0.5f)}},
                                     nullptr, nullptr);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->format, platform::sample_format_name(c.format));
    EXPECT_EQ(stream->rate, 16000u);
    EXPECT_EQ(stream->channels, c.channels);
    EXPECT_FALSE(stream->lost->load());

    auto fake = host_->last_stream();
    ASSERT_TRUE(fake->playing());
    const auto calls = host_->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3], "output_config " + id);
    EXPECT_EQ(calls[calls.size() - 2], fmt::format("build_output {} 16000/{}/{}", id, c.channels,
                                                   platform::sample_format_name(c.format)));
    EXPECT_EQ(calls.back(), "play " + id);
    std::vector<float> got;
    if (c.format == SampleFormat::I16) {
      for (int16_t v : fake->pull_i16(2)) got.push_back(v);
    } else {
      got = fake->pull_f32(2);
    }
    EXPECT_EQ(got, c.expected) << id;
  }
}

// Sound mixers list each stream by the role it plays.
TEST_F(AudioStreams, OutputsAreNamedByTheirRole) {
  auto dev = output("speakers", {48000, 2, SampleFormat::F32});
  struct Case {
    const char* tag;
    const char* name;
  };
  for (const Case& c :
       {Case{"cable", "Tolvera — virtual microphone"}, Case{"phones", "Tolvera — headphones"},
        Case{"mictest", "Tolvera — mictest"}}) {
    auto stream = open_output_stream(dev, c.tag, {}, nullptr, nullptr);
    ASSERT_TRUE(stream);
    EXPECT_EQ(host_->last_stream()->config().name, c.name);
  }
}

TEST_F(AudioStreams, OpenFailures) {
  auto loop = loop_ref_ring_new();
  struct Case {
    std::function<AudioDevicePtr()> device;
    std::string error;
  };
  const Case cases[] = {
      {[&] {
         return output("u16", {48000, 2, SampleFormat::U16});
       },
       "formato de amostra não suportado na saída: U16"},
      {[&] {
         return output("f64", {48000, 2, SampleFormat::F64});
       },
       "formato de amostra não suportado na saída: F64"},
      {[&] {
         return input("mic", {48000, 1, SampleFormat::F32});
       },
       "sem configuração de saída padrão: not an output endpoint"},
      {[&] {
         host_->add_endpoint(AudioDirection::Output,
                             {.id = "noconf", .name = "x", .config = std::unexpected("gone")});
         return device(AudioDirection::Output, "noconf");
       },
       "sem configuração de saída padrão: gone"},
      {[&] {
         host_->add_endpoint(AudioDirection::Output,
                             {.id = "busy", .name = "x", .build_error = "busy"});
         return device(AudioDirection::Output, "busy");
       },
       "não foi possível abrir a saída: busy"},
      {[&] {
         host_->add_endpoint(AudioDirection::Output,
                             {.id = "stuck", .name = "x", .start_error = "stuck"});
         return device(AudioDirection::Output, "stuck");
       },
       "não foi possível iniciar a saída: stuck"},
  };
  for (const auto& c : cases) {
    auto result = open_output_stream(c.device(), "cable", {}, nullptr, loop);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(host_->live_streams(), 0u);  // a stream that failed to start is released
  // Only configurations that could be read reset the loop reference.
  EXPECT_EQ(loop->generation.load(), 4u);
}

TEST_F(AudioStreams, ReopeningResetsTheLoopReference) {
  auto dev = output("phones", {44100, 2, SampleFormat::F32});
  auto loop = loop_ref_ring_new();
  auto echo = echo_ref_ring_new();
  auto queue = playback_queue_new();
  playback_queue_append(*queue, std::vector<int16_t>(16000, 100));
  std::vector<PlayerSource> sources{{queue, output_gains_new(true, 1, 1)}};

  auto first = open_output_stream(dev, "phones", sources, echo, loop);
  ASSERT_TRUE(first);
  EXPECT_EQ(loop->generation.load(), 1u);
  EXPECT_EQ(loop->rate.load(), 44100u);
  loop->enabled.store(true);
  host_->last_stream()->pull_f32(4410);
  EXPECT_EQ(loop_ref_ring_len(*loop), 4410u);
  // What left the queue went to the echo reference (six blocks for 0.1 s at 44.1 kHz).
  const size_t queued = playback_queue_len(*queue);
  EXPECT_EQ(queued, 16000u - 6 * kBlockSamples);
  EXPECT_EQ(echo_ref_ring_len(*echo), 16000u - queued);

  first->stream.reset();
  EXPECT_TRUE(host_->last_stream()->released());
  auto second = open_output_stream(dev, "phones", sources, echo, loop);
  ASSERT_TRUE(second);
  EXPECT_EQ(loop->generation.load(), 2u);
  EXPECT_EQ(loop_ref_ring_len(*loop), 0u);
  // The queue survives the reopen; the new player goes on where the old one stopped.
  EXPECT_EQ(playback_queue_len(*queue), queued);
  host_->last_stream()->pull_f32(1);
  EXPECT_EQ(playback_queue_len(*queue), queued - kBlockSamples);
}

// A device that runs dry while the player has nothing queued loses nothing: no warning every
// few seconds of an idle output, and no count. Once queued audio plays it counts again, and
// it stops counting when the queue has run out.
TEST_F(AudioStreams, AnIdleOutputRunningDryIsNoUnderrun) {
  auto dev = output("phones", {48000, 2, SampleFormat::F32});
  auto queue = playback_queue_new();
  auto stream =
      open_output_stream(dev, "phones", {{queue, output_gains_new(true, 1, 1)}}, nullptr, nullptr);
  ASSERT_TRUE(stream);
  auto fake = host_->last_stream();
  test::LogCapture logs;
  struct Step {
    size_t queued;  // samples appended before the device pulls one block
    uint64_t underruns;
  };
  const Step steps[] = {{0, 0}, {kBlockSamples, 1}, {0, 1}, {0, 1}};
  for (const Step& step : steps) {
    playback_queue_append(*queue, std::vector<int16_t>(step.queued, 100));
    fake->pull_f32(960);
    fake->raise_error(StreamErrorKind::Other, "playback underrun");
    EXPECT_EQ(stream->underruns->load(), step.underruns) << "after " << step.queued;
  }
  size_t warnings = 0;
  for (const auto& r : logs.records()) warnings += r.level == log::Level::Warn ? 1 : 0;
  EXPECT_EQ(warnings, 1u);
}

TEST_F(AudioStreams, StreamErrorsSetTheLostFlagOrOnlyWarn) {
  auto dev = output("phones", {48000, 2, SampleFormat::F32});
  auto other = open_output_stream(dev, "cable", {}, nullptr, nullptr);
  ASSERT_TRUE(other);
  // Both streams are playing queued audio when their devices run dry.
  auto queue = playback_queue_new();
  playback_queue_append(*queue, std::vector<int16_t>(10 * kBlockSamples, 100));
  auto stream =
      open_output_stream(dev, "phones", {{queue, output_gains_new(true, 1, 1)}}, nullptr, nullptr);
  ASSERT_TRUE(stream);
  auto fake = host_->last_stream();
  fake->pull_f32(1);

  test::LogCapture logs;
  fake->raise_error(StreamErrorKind::Other, "Buffer UnderRun while playing");
  EXPECT_FALSE(stream->lost->load());
  EXPECT_EQ(stream->underruns->load(), 1u);
  fake->raise_error(StreamErrorKind::Other, "server busy");
  EXPECT_FALSE(stream->lost->load());
  fake->raise_error(StreamErrorKind::DeviceInvalidated, "device invalidated");
  EXPECT_TRUE(stream->lost->load());
  // Only underruns count, and only on the stream that reported them.
  EXPECT_EQ(stream->underruns->load(), 1u);
  EXPECT_EQ(other->underruns->load(), 0u);
  EXPECT_FALSE(other->lost->load());

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "[audio:phones] Buffer UnderRun while playing");
  EXPECT_EQ(records[1].level, log::Level::Error);
  EXPECT_EQ(records[1].message, "[audio:phones] stream error: server busy");
  EXPECT_EQ(records[2].message, "[audio:phones] stream error: device invalidated");
  for (const auto& r : records) EXPECT_EQ(r.target, "tolvera_translate_lib::audio::streams");

  // Every kind that stands for a lost device or lost resources sets the flag.
  for (auto kind : {StreamErrorKind::DeviceInvalidated, StreamErrorKind::EndpointCreateFailed,
                    StreamErrorKind::ResourcesInvalidated, StreamErrorKind::Other}) {
    auto lost = std::make_shared<std::atomic<bool>>(false);
    stream_error_callback({"t", lost}, {kind, "x"});
    EXPECT_EQ(lost->load(), kind != StreamErrorKind::Other);
  }
  stream_error_callback({"t", nullptr}, {StreamErrorKind::DeviceInvalidated, "x"});  // no flag
}

TEST_F(AudioStreams, UnpluggedDeviceIsLost) {
  host_->add_endpoint(AudioDirection::Output, {.id = "usb", .name = "Fones USB"});
  host_->set_default(AudioDirection::Output, "usb");
  DeviceMemory memory;
  auto pick = follow_default_device({*host_, memory}, AudioDirection::Output, true);
  ASSERT_TRUE(pick);
  test::LogCapture logs;
  auto stream = open_output_stream(pick->device, "phones", {}, nullptr, nullptr);
  ASSERT_TRUE(stream);
  host_->remove_endpoint("usb");
  EXPECT_TRUE(stream->lost->load());
  EXPECT_TRUE(logs.contains("[audio:phones] stream error: "));
}

// ---- Downmix ----

TEST(Downmix, FloatFrames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> in;
    uint32_t channels;
    std::vector<int16_t> out;
  };
  const Case cases[] = {
      {{1.0f, 1.0f}, 2, {32767}},
      {{1.0f, -1.0f}, 2, {0}},
      {{2.0f, 2.0f}, 2, {32767}},
      {{-2.0f, -2.0f}, 2, {-32768}},
      {{-1.0f}, 1, {-32767}},
      {{0.0001f, -0.0001f}, 1, {3, -3}},
      {{nan, 0.5f}, 2, {0}},
      {{0.5f, 0.5f, 0.25f, 0.25f, 0.9f}, 2, {16384, 8192}},  // the partial frame is ignored
      {{0.1f, 0.2f, 0.3f}, 3, {6553}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(downmix_f32_to_i16(c.in, c.channels), c.out);
}

TEST(Downmix, IntegerFrames) {
  struct Case {
    std::vector<int16_t> in;
    uint32_t channels;
    std::vector<int16_t> out;
  };
  const Case cases[] = {
      {{-3, 0}, 2, {-1}},
      {{32767, 32767}, 2, {32767}},
      {{-32768, -32768}, 2, {-32768}},
      {{1, 2, 3, 4, 5}, 2, {1, 3}},
      {{1, 2, 3, 4, 5}, 1, {1, 2, 3, 4, 5}},
      {{1, 2, 3}, 0, {1, 2, 3}},
      {{7, 8, 9, -9, -10, -12}, 3, {8, -10}},
  };
  for (const auto& c : cases) EXPECT_EQ(downmix_i16(c.in, c.channels), c.out);
}

// ---- Level probe ----

// A clock whose sleep runs the test's script: the device "delivers" while the probe waits.
class ScriptedClock final : public platform::Clock {
 public:
  std::function<void()> during_sleep;
  TimePoint now() const override { return clock_.now(); }
  WallTime wall_now() const override { return clock_.wall_now(); }
  void sleep_for(Duration d) override {
    clock_.sleep_for(d);
    if (during_sleep) during_sleep();
  }
  std::vector<Duration> sleeps() const { return clock_.sleeps(); }

 private:
  platform::fake::ManualClock clock_;
};

TEST_F(AudioStreams, ProbeReturnsTheLoudestBlock) {
  auto mic = input("mic", {48000, 2, SampleFormat::F32});
  ScriptedClock clock;
  clock.during_sleep = [&] {
    auto s = host_->last_stream();
    EXPECT_EQ(s->config().channels, 2);
    s->push_f32(std::vector<float>(960, 0.25f));  // mono 8192 (8191.75 rounded)
    s->push_f32(std::vector<float>(960, 0.5f));   // mono 16384
    s->push_f32({0.5f, -0.5f});                   // silence
  };
  test::LogCapture logs;
  auto peak = open_level_probe(mic, std::chrono::seconds(1), clock);
  ASSERT_TRUE(peak) << peak.error();
  EXPECT_EQ(*peak, 16384.0f);
  EXPECT_EQ(clock.sleeps(), std::vector<platform::Clock::Duration>{std::chrono::seconds(1)});
  EXPECT_TRUE(host_->last_stream()->released());

  // 16-bit mono: RMS of 3 and -4 over two samples.
  auto mono = input("mono", {16000, 1, SampleFormat::I16});
  clock.during_sleep = [&] { host_->last_stream()->push_i16({3, -4}); };
  peak = open_level_probe(mono, std::chrono::milliseconds(600), clock);
  ASSERT_TRUE(peak);
  EXPECT_FLOAT_EQ(*peak, std::sqrt(12.5f));

  // Nothing delivered, or only silence: exactly 0.
  clock.during_sleep = nullptr;
  EXPECT_EQ(open_level_probe(mic, std::chrono::seconds(1), clock), 0.0f);
  clock.during_sleep = [&] { host_->last_stream()->push_f32(std::vector<float>(96, 0.0f)); };
  EXPECT_EQ(open_level_probe(mic, std::chrono::seconds(1), clock), 0.0f);

  // Errors during the probe are logged under the probe's tag; nothing is flagged.
  clock.during_sleep = [&] {
    host_->last_stream()->raise_error(StreamErrorKind::DeviceInvalidated, "unplugged");
  };
  EXPECT_EQ(open_level_probe(mic, std::chrono::seconds(1), clock), 0.0f);
  EXPECT_TRUE(logs.contains("[audio:probe] stream error: unplugged"));
}

TEST_F(AudioStreams, ProbeFailures) {
  platform::fake::ManualClock clock;
  struct Case {
    std::function<AudioDevicePtr()> device;
    std::string error;
  };
  const Case cases[] = {
      {[&] {
         return input("u8", {48000, 1, SampleFormat::U8});
       },
       "formato não suportado: U8"},
      {[&] {
         host_->add_endpoint(AudioDirection::Input,
                             {.id = "noconf", .name = "x", .config = std::unexpected("gone")});
         return device(AudioDirection::Input, "noconf");
       },
       "sem configuração de captura padrão: gone"},
      {[&] {
         host_->add_endpoint(AudioDirection::Input,
                             {.id = "busy", .name = "x", .build_error = "busy"});
         return device(AudioDirection::Input, "busy");
       },
       "não foi possível abrir: busy"},
      {[&] {
         host_->add_endpoint(AudioDirection::Input,
                             {.id = "stuck", .name = "x", .start_error = "stuck"});
         return device(AudioDirection::Input, "stuck");
       },
       "não foi possível iniciar: stuck"},
  };
  for (const auto& c : cases) {
    auto result = open_level_probe(c.device(), std::chrono::seconds(1), clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(host_->live_streams(), 0u);
  EXPECT_TRUE(clock.sleeps().empty());
  for (const auto& call : host_->calls()) EXPECT_FALSE(call.starts_with("build_input u8")) << call;
}

}  // namespace
}  // namespace tolvera
