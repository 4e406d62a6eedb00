// Opening the microphone capture (direct and normal mode) on the fake host and on a private
// sound server, and opening the headphones output.
#include <gtest/gtest.h>

#include <chrono>

#include "audio/mic_capture.hpp"
#include "audio/streams.hpp"
#include "platform/pulse_audio.hpp"
#include "platform_fake/fake_audio.hpp"
#include "support/fake_processing.hpp"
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

constexpr std::string_view kRawLine = "captura RAW (sem processamento do PulseAudio)";

class MicCaptureTest : public ::testing::Test {
 protected:
  platform::AudioDevicePtr add_input(FakeEndpointSpec spec) {
    const std::string id = spec.id;
    host_->add_endpoint(AudioDirection::Input, std::move(spec));
    const auto list = host_->devices(AudioDirection::Input);
    for (const auto& d : *list)
      if (d->id() == id) return d;
    return nullptr;
  }
  CaptureCtx ctx() {
    auto [tx, rx] = frame_channel_new();
    frames_ = std::move(rx);
    return capture_ctx_new(std::move(tx), flags_, capture_meters_new(), nullptr);
  }
  size_t warnings_containing(std::string_view text) const {
    size_t n = 0;
    for (const auto& r : logs_.records())
      if (r.level == log::Level::Warn && r.message.find(text) != std::string::npos) ++n;
    return n;
  }

  test::LogCapture logs_;
  std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
  std::shared_ptr<test::ProcessingLog> plog_ = std::make_shared<test::ProcessingLog>();
  ProcessingFactory factory_ = test::recording_processing(plog_);
  CaptureFlagsPtr flags_ = capture_flags_new(false, false, 0);
  FrameReceiver frames_;
};

TEST_F(MicCaptureTest, DirectModeOpensFloatAtTheSourceFormat) {
  auto mic =
      add_input({.id = "mic", .name = "Mic", .config = StreamConfig{48000, 2, SampleFormat::I16}});
  flags_->raw = true;
  auto capture = open_mic_capture(mic, "mic", ctx(), flags_, echo_ref_ring_new(), factory_);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_TRUE(capture->raw);
  EXPECT_EQ(capture->description, "Float 32-bit (PulseAudio RAW)");
  auto stream = host_->last_stream();
  EXPECT_TRUE(stream->input_options().raw);
  EXPECT_EQ(stream->config().format, SampleFormat::F32);
  EXPECT_TRUE(
      logs_.contains("[audio:mic] captura RAW (sem processamento do PulseAudio): 48000 Hz, 2 ch"));
  // 20 ms of stereo float becomes frames at 16 kHz on the processing thread.
  for (int i = 0; i < 5; ++i) stream->push_f32(std::vector<float>(960 * 2, 0.25f));
  auto frame = frames_.receive_for(30s);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[100], 8192);
  capture->stream.reset();
  EXPECT_TRUE(stream->released());
}

TEST_F(MicCaptureTest, RefusedDirectModeWarnsOnceAndCapturesNormally) {
  auto mic = add_input({.id = "mic",
                        .name = "Mic",
                        .config = StreamConfig{44100, 1, SampleFormat::I16},
                        .raw_error = "a fonte não aceita captura direta"});
  flags_->raw = true;
  auto capture = open_mic_capture(mic, "mic", ctx(), flags_, nullptr, factory_);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_FALSE(capture->raw);
  EXPECT_EQ(capture->description, "I16");
  EXPECT_EQ(
      warnings_containing("[audio:mic] modo RAW indisponível, usando o normal: a fonte não aceita"),
      1u);
  EXPECT_FALSE(host_->last_stream()->input_options().raw);
  EXPECT_EQ(logs_.records().size(), 1u);

  // The call source has no flags and never captures directly.
  auto call = open_mic_capture(mic, "call", ctx(), nullptr, nullptr, factory_);
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->raw);
}

TEST_F(MicCaptureTest, UnsupportedFormatFailsAndTheThreadEndsByItself) {
  auto mic =
      add_input({.id = "mic", .name = "Mic", .config = StreamConfig{48000, 1, SampleFormat::U8}});
  auto capture = open_mic_capture(mic, "mic", ctx(), flags_, nullptr, factory_);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "formato de amostra não suportado na captura: U8");
  EXPECT_EQ(host_->live_streams(), 0u);
  // The processing thread owned the frame sender: it is gone once the thread ended.
  EXPECT_EQ(frames_.receive_for(30s).error(), rt::RecvError::closed);
}

TEST_F(MicCaptureTest, OpenFailuresKeepTheirPrefixes) {
  auto broken = add_input({.id = "b", .name = "B", .build_error = "ocupado"});
  EXPECT_EQ(open_mic_capture(broken, "mic", ctx(), flags_, nullptr, factory_).error(),
            "não foi possível abrir a captura: ocupado");
  auto stuck = add_input({.id = "s", .name = "S", .start_error = "parado"});
  EXPECT_EQ(open_mic_capture(stuck, "mic", ctx(), flags_, nullptr, factory_).error(),
            "não foi possível iniciar a captura: parado");
  auto blank = add_input({.id = "c", .name = "C", .config = std::unexpected(std::string("sem"))});
  EXPECT_EQ(open_mic_capture(blank, "mic", ctx(), flags_, nullptr, factory_).error(),
            "sem configuração de captura padrão: sem");
}

// ---- Headphones output ----

TEST(PhonesOutput, SourcesRingAndErrors) {
  auto host = std::make_shared<FakeAudioHost>();
  host->add_endpoint(AudioDirection::Output, {.id = "spk", .name = "Speakers"});
  host->add_endpoint(AudioDirection::Output,
                     {.id = "bad", .name = "Bad", .build_error = "ocupado"});
  auto outputs = *host->devices(AudioDirection::Output);
  PhonesRun run{playback_queue_new(),
                playback_queue_new(),
                output_gains_new(true, 1, 1),
                playback_queue_new(),
                output_gains_new(true, 1, 1),
                echo_ref_ring_new(),
                loop_ref_ring_new(),
                {},
                {}};
  EXPECT_EQ(phones_sources(run).size(), 3u);
  for (int i = 0; i < 6; ++i) {
    run.trackQueues.push_back(playback_queue_new());
    run.trackGains.push_back(output_gains_new(true, 1, 1));
  }
  run.trackGains.pop_back();  // as many tracks as both lists hold
  EXPECT_EQ(phones_sources(run).size(), 8u);
  run.trackGains.push_back(output_gains_new(true, 1, 1));
  auto sources = phones_sources(run);
  ASSERT_EQ(sources.size(), 9u);
  EXPECT_EQ(sources[0].queue, run.inQueue);
  EXPECT_NE(sources[0].gains, phones_sources(run)[0].gains);  // fresh "in" gains each time
  EXPECT_EQ(sources[3].queue, run.trackQueues[0]);

  for (int attempt = 0; attempt < 2; ++attempt) {
    for (int i = 0; i < 100; ++i) run.echoRef->samples.push_overwrite(5);
    auto opened = open_phones_output(run, outputs[0], "Speakers");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(echo_ref_ring_len(*run.echoRef), 0u);
  }
  auto failed = open_phones_output(run, outputs[1], "Bad");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("fones \"Bad\": ", 0), 0u) << failed.error();
}

TEST(PhonesOutput, NextRealDeviceSkipsExcludedBlankAndVirtual) {
  auto host = std::make_shared<FakeAudioHost>();
  DeviceMemory memory;
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"a", "Speakers"},
           {"b", "CABLE Input (VB-Audio Virtual Cable)"},
           {"c", "  "},
           {"d", "USB Headset"},
           {"e", "Tolvera Speaker"},
           {"f", "HDMI"}})
    host->add_endpoint(AudioDirection::Output, {.id = id, .name = name});
  OutputCandidates candidates{*host->devices(AudioDirection::Output), 0,
                              [](const platform::AudioDevicePtr& d) { return *d->id() != "f"; }};
  auto first = next_real_output_device(memory, candidates, "Speakers");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "USB Headset");
  EXPECT_FALSE(next_real_output_device(memory, candidates, "Speakers"));
}

// ---- Against a private sound server ----

class MicCapturePulse : public MicCaptureTest {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<test::PulseDaemon>();
    if (!daemon_->running()) GTEST_SKIP() << "no private sound server: " << daemon_->error();
    pulse_ = platform::make_pulse_audio_host({.server = daemon_->server()});
  }
  platform::AudioDevicePtr source(std::string_view name) {
    auto list = pulse_->devices(AudioDirection::Input);
    if (!list) return nullptr;
    for (const auto& d : *list)
      if (auto n = d->name(); n && *n == name) return d;
    return nullptr;
  }
  std::unique_ptr<test::PulseDaemon> daemon_;
  std::shared_ptr<platform::AudioHost> pulse_;
};

TEST_F(MicCapturePulse, DirectModeReportsTheSourceFormatAndFramesArrive) {
  auto mic = source("Microphone");
  ASSERT_TRUE(mic);
  flags_->raw = true;
  auto capture = open_mic_capture(mic, "mic", ctx(), flags_, echo_ref_ring_new(), factory_);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_TRUE(capture->raw);
  EXPECT_EQ(capture->rate, 44100u);
  EXPECT_EQ(capture->channels, 1u);
  EXPECT_TRUE(
      logs_.contains("[audio:mic] captura RAW (sem processamento do PulseAudio): 44100 Hz, 1 ch"));
  // A null source delivers silence in real time: frames keep coming.
  auto frame = frames_.receive_for(30s);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[0], 0);
  capture->stream.reset();  // returns after the last callback
  EXPECT_EQ(frames_.receive_for(30s).error() == rt::RecvError::closed ||
                frames_.try_receive().has_value(),
            true);
}

TEST_F(MicCapturePulse, NormalModeOnAMonitor) {
  auto list = pulse_->devices(AudioDirection::Output);
  ASSERT_TRUE(list && !list->empty());
  flags_->raw = false;
  auto capture = open_mic_capture((*list)[0], "call", ctx(), nullptr, nullptr, factory_);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_FALSE(capture->raw);
  EXPECT_TRUE(frames_.receive_for(30s));
}

}  // namespace
}  // namespace tolvera
