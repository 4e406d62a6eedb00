// Opening the microphone capture (direct and normal mode) on the fake host and on a private
// sound server, and opening the headphones output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/devices.hpp"
#include "audio/mic_capture.hpp"
#include "audio/streams.hpp"
#include "platform/linux/backends.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/child_process.hpp"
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
    return capture_ctx_new(std::move(tx), flags_, capture_meters_new(), nullptr, clock_);
  }
  // The processing thread keeps the context (and so the clock) until it ends, which it does
  // once the capture is released; it closes the frame channel as it goes.
  void TearDown() override {
    for (int i = 0; i < 100000 && frames_.receive_for(30s); ++i) {
    }
  }
  size_t warnings_containing(std::string_view text) const {
    size_t n = 0;
    for (const auto& r : logs_.records())
      if (r.level == log::Level::Warn && r.message.find(text) != std::string::npos) ++n;
    return n;
  }

  test::LogCapture logs_;
  platform::fake::ManualClock clock_;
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
  EXPECT_EQ(stream->config().name, "Tolvera — microphone");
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
  EXPECT_EQ(host_->last_stream()->config().name, "Tolvera — microphone");
  EXPECT_EQ(logs_.records().size(), 1u);

  // The call source has no flags and never captures directly.
  auto call = open_mic_capture(mic, "call", ctx(), nullptr, nullptr, factory_);
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->raw);
  EXPECT_EQ(host_->last_stream()->config().name, "Tolvera — call capture");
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
    {
      MutexLock lock(run.echoRef->mutex);
      for (int i = 0; i < 100; ++i) run.echoRef->samples.push_overwrite(5);
    }
    auto opened = open_phones_output(run, outputs[0], "Speakers");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(echo_ref_ring_len(*run.echoRef), 0u);
  }
  auto failed = open_phones_output(run, outputs[1], "Bad");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("fones \"Bad\": ", 0), 0u) << failed.error();
}

TEST(PhonesOutput, NextRealDeviceSkipsExcludedBlankAndVirtual) {
  FakeAudioHost host;
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"a", "Speakers"},
           {"b", "CABLE Input (VB-Audio Virtual Cable)"},
           {"c", "  "},
           {"d", "USB Headset"},
           {"e", "Tolvera Speaker"},
           {"f", "HDMI"}})
    host.add_endpoint(AudioDirection::Output, {.id = id, .name = name});
  DeviceMemory memory;
  auto candidates = output_candidates(
      {host, memory}, [](const platform::AudioDevicePtr& d) { return *d->id() != "f"; });
  ASSERT_TRUE(candidates) << candidates.error();
  auto first = next_real_output_device(*candidates, "Speakers");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "USB Headset");
  EXPECT_FALSE(next_real_output_device(*candidates, "Speakers"));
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
  // Frames already cut still arrive; then the processing thread ends and closes the channel.
  auto next = frames_.receive_for(30s);
  for (int i = 0; next && i < 10000; ++i) next = frames_.receive_for(30s);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), rt::RecvError::closed);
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

// Sound played into a 48 kHz mono null sink ("Feed") is the microphone: its monitor is
// captured through the whole chain with the real suppressor, and the 16 kHz frames are
// collected on a thread of their own so the frame channel never fills.
class MicCapturePulseFeed : public MicCapturePulse {
 protected:
  void SetUp() override {
    MicCapturePulse::SetUp();
    if (IsSkipped()) return;
    auto loaded = daemon_->pactl({"load-module", "module-null-sink", "sink_name=feed", "rate=48000",
                                  "channels=1", "sink_properties=device.description=Feed"});
    ASSERT_TRUE(loaded) << loaded.error();
  }
  void TearDown() override {
    if (collector_.joinable()) {
      stop_ = true;
      collector_.join();
    }
  }
  platform::AudioDevicePtr feed() {
    auto list = pulse_->devices(AudioDirection::Output);
    if (!list) return nullptr;
    for (const auto& d : *list)
      if (auto n = d->name(); n && *n == "Feed") return d;
    return nullptr;
  }
  void collect() {
    collector_ = std::thread([this] {
      while (!stop_) {
        auto frame = frames_.receive_for(100ms);
        if (!frame) continue;
        std::lock_guard lock(mutex_);
        collected_.push_back(*frame);
      }
    });
  }
  size_t collected() {
    std::lock_guard lock(mutex_);
    return collected_.size();
  }
  // Writes a fixture with sox (arguments after the output file name).
  std::string fixture(const std::string& name, std::vector<std::string> input,
                      std::vector<std::string> effects) {
    const std::string path = (dir_.path() / name).string();
    std::vector<std::string> args = std::move(input);
    for (std::string a : {"-r", "48000", "-c", "1", "-b", "16"}) args.push_back(a);
    args.push_back(path);
    args.insert(args.end(), effects.begin(), effects.end());
    auto made = test::run_program("/usr/bin/sox", args);
    EXPECT_TRUE(made.exited && made.exit_code == 0) << made.err;
    return path;
  }
  // Plays a file into the feed sink and returns the frame index where it began.
  size_t play(const std::string& path) {
    const size_t start = collected();
    auto played = test::run_program("/usr/bin/paplay", {"--device=feed", path});
    EXPECT_TRUE(played.exited && played.exit_code == 0) << played.err;
    return start;
  }
  void settle() {
    const size_t target = collected() + 25;  // 0.5 s of trailing frames
    for (int i = 0; i < 600 && collected() < target; ++i) std::this_thread::sleep_for(50ms);
  }
  // RMS level in dBFS of frames [from, to).
  double level_db(size_t from, size_t to) {
    std::lock_guard lock(mutex_);
    to = std::min(to, collected_.size());
    double sum = 0.0;
    size_t n = 0;
    for (size_t f = from; f < to; ++f)
      for (int16_t x : collected_[f]) {
        sum += static_cast<double>(x) * x;
        ++n;
      }
    return 10.0 * std::log10(std::max(sum / std::max<size_t>(n, 1), 1e-3) / (32768.0 * 32768.0));
  }
  // Per-frame RMS levels of [from, to), in dBFS.
  std::vector<double> frame_levels(size_t from, size_t to) {
    std::vector<double> out;
    for (size_t f = from; f < to; ++f) out.push_back(level_db(f, f + 1));
    // level_db takes the lock itself.
    return out;
  }

  test::TempDir dir_;
  std::thread collector_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Frame> collected_;
};

TEST_F(MicCapturePulseFeed, ToneArrivesAt16kHzAtItsLevelWithoutSuppression) {
  auto mic = feed();
  ASSERT_TRUE(mic);
  flags_->noiseSuppression = false;
  auto capture = open_mic_capture(mic, "mic", ctx(), flags_, nullptr);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->rate, 48000u);
  collect();
  // 1 kHz at a quarter of full scale: RMS 20 log10(0.25 / sqrt 2) = -15.05 dBFS.
  const std::string tone =
      fixture("tone.wav", {"-n"}, {"synth", "2", "sine", "1000", "vol", "0.25"});
  const size_t start = play(tone);
  settle();
  auto levels = frame_levels(start, collected());
  std::erase_if(levels, [](double db) { return db < -40.0; });  // before and after the tone
  ASSERT_GE(levels.size(), 50u) << "less than 1 s of the 2 s tone arrived";
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  const double median = levels[levels.size() / 2];
  EXPECT_NEAR(median, 20.0 * std::log10(0.25 / std::sqrt(2.0)), 1.0);
  RecordProperty("tone_level_db", std::to_string(median));
}

TEST_F(MicCapturePulseFeed, SuppressionKeepsSpeechAndReducesSteadyNoise) {
  auto mic = feed();
  ASSERT_TRUE(mic);
  const std::string noise =
      fixture("noise.wav", {"-n"}, {"synth", "4", "pinknoise", "vol", "0.05"});
  const std::string spoken = (dir_.path() / "spoken.wav").string();
  auto said = test::run_program(
      "/usr/bin/espeak-ng", {"-w", spoken, "-s", "150",
                             "The quick brown fox jumps over the lazy dog near the river bank."});
  ASSERT_TRUE(said.exited && said.exit_code == 0) << said.err;
  const std::string speech = fixture("speech.wav", {spoken}, {"norm", "-6"});

  auto capture = open_mic_capture(mic, "mic", ctx(), flags_, nullptr);
  ASSERT_TRUE(capture) << capture.error();
  collect();
  struct Run {
    double noise_db, speech_db;
  };
  auto run = [&](bool suppress) {
    flags_->noiseSuppression = suppress;
    play(noise);
    // The last 1.7 s of the 4 s noise, short of the capture's latency at its end; the
    // suppressor has adapted by then.
    const size_t noise_end = collected();
    const size_t speech_start = play(speech);
    settle();
    return Run{level_db(noise_end - std::min<size_t>(noise_end, 100), noise_end - 15),
               level_db(speech_start, collected())};
  };
  const Run off = run(false);
  const Run on = run(true);
  const double noise_reduction = off.noise_db - on.noise_db;
  const double speech_loss = off.speech_db - on.speech_db;
  RecordProperty("noise_reduction_db", std::to_string(noise_reduction));
  RecordProperty("speech_loss_db", std::to_string(speech_loss));
  RecordProperty("noise_db_off_on",
                 std::to_string(off.noise_db) + " " + std::to_string(on.noise_db));
  EXPECT_GT(off.noise_db, -50.0);  // the noise did arrive
  EXPECT_GE(noise_reduction, 6.0);
  EXPECT_LE(speech_loss, 4.0);
}

}  // namespace
}  // namespace tolvera
