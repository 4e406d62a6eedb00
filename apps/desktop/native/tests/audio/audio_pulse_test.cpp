// The PulseAudio backend of the audio layer against a private daemon started by each test:
// enumeration and defaults, a tone played into a null sink and recorded from its monitor,
// default changes while playing, device loss and reconnection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/devices.hpp"
#include "audio/player.hpp"
#include "audio/streams.hpp"
#include "platform/audio.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/linux/backends.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "support/child_process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::AudioDevicePtr;
using platform::AudioDirection;
using platform::InputBuffer;
using platform::OutputBuffer;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::StreamError;
using platform::StreamErrorKind;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A sine on every channel, for an output stream's data callback.
struct Tone {
  double frequency = 1000.0;
  double amplitude = 0.5;
  uint32_t rate = 48000;
  uint16_t channels = 2;
  double phase = 0.0;
  std::atomic<uint64_t> calls{0};

  float next() {
    const float v = static_cast<float>(amplitude * std::sin(phase));
    phase += 2.0 * std::numbers::pi * frequency / rate;
    if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
    return v;
  }
  void operator()(OutputBuffer out) {
    calls.fetch_add(1, std::memory_order_relaxed);
    const size_t frames = (out.i16.size() + out.f32.size()) / channels;
    for (size_t f = 0; f < frames; ++f) {
      const float v = next();
      for (size_t c = 0; c < channels; ++c) {
        if (!out.f32.empty()) out.f32[f * channels + c] = v;
        if (!out.i16.empty()) out.i16[f * channels + c] = static_cast<int16_t>(v * 32767.0f);
      }
    }
  }
};

// Keeps the first channel of what an input stream delivers, in a buffer reserved up front.
struct Recorder {
  explicit Recorder(uint16_t channels, size_t capacity) : channels(channels), samples(capacity) {}
  uint16_t channels;
  std::vector<float> samples;
  std::atomic<size_t> count{0};
  std::atomic<size_t> min_block{SIZE_MAX}, max_block{0};  // frames per callback

  void operator()(InputBuffer in) {
    const size_t frames = (in.i16.size() + in.f32.size()) / channels;
    min_block.store(std::min(min_block.load(), frames));
    max_block.store(std::max(max_block.load(), frames));
    size_t n = count.load(std::memory_order_relaxed);
    for (size_t f = 0; f < frames && n < samples.size(); ++f, ++n) {
      samples[n] = in.f32.empty() ? in.i16[f * channels] / 32768.0f : in.f32[f * channels];
    }
    count.store(n, std::memory_order_release);
  }
  // The samples recorded so far.
  std::vector<float> take() const {
    return {samples.begin(),
            samples.begin() + static_cast<std::ptrdiff_t>(count.load(std::memory_order_acquire))};
  }
};

struct ErrorLog {
  std::atomic<int> invalidated{0};
  std::atomic<int> underruns{0};
  std::atomic<int> other{0};
  void operator()(const StreamError& e) {
    if (e.kind == StreamErrorKind::DeviceInvalidated)
      ++invalidated;
    else if (e.text.find("underrun") != std::string::npos)
      ++underruns;
    else
      ++other;
  }
};

struct ToneMeasure {
  double rms = 0.0;
  double frequency = 0.0;
  double seconds = 0.0;  // length of the stretch measured
};

// Level and frequency of a recorded tone of about `hz`, over its longest stretch without a
// break. A busy machine may run a stream late now and then; the server then plays silence
// or the recording skips, and the tone breaks off. What the backend promises is the tone
// itself, so the stretch between breaks is measured: rising zero crossings of an unbroken
// tone follow each other at a steady interval, and one more than 2% off marks a break. None
// when no stretch lasts 200 ms.
std::optional<ToneMeasure> measure(const std::vector<float>& x, uint32_t rate, double hz = 1000.0) {
  std::vector<double> crossings;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f)
      crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  }
  const double period = rate / hz;
  size_t best_from = 0, best_to = 0;
  for (size_t from = 0, i = 1; i <= crossings.size(); ++i) {
    const bool steady = i < crossings.size() &&
                        std::fabs(crossings[i] - crossings[i - 1] - period) <= 0.02 * period;
    if (steady) continue;
    if (i - 1 > from &&
        crossings[i - 1] - crossings[from] > crossings[best_to] - crossings[best_from])
      best_from = from, best_to = i - 1;
    from = i;
  }
  if (crossings.empty() || crossings[best_to] - crossings[best_from] < 0.2 * rate)
    return std::nullopt;
  const auto first = static_cast<size_t>(std::ceil(crossings[best_from]));
  const auto last = static_cast<size_t>(crossings[best_to]);
  double sum = 0.0;
  for (size_t i = first; i <= last; ++i) sum += static_cast<double>(x[i]) * x[i];
  const double span = crossings[best_to] - crossings[best_from];
  return ToneMeasure{std::sqrt(sum / static_cast<double>(last - first + 1)),
                     static_cast<double>(best_to - best_from) * rate / span, span / rate};
}

// The device report of the private daemon, as --list-devices prints it (without the final
// line break).
constexpr std::string_view kPrivateServerReport = R"json({
  "inputs": [
    {
      "name": "CABLE Output (VB-Audio Virtual Cable)",
      "isDefault": false,
      "isCable": true
    },
    {
      "name": "Microphone",
      "isDefault": true,
      "isCable": false
    }
  ],
  "outputs": [
    {
      "name": "CABLE Input (VB-Audio Virtual Cable)",
      "isDefault": false,
      "isCable": true
    },
    {
      "name": "Speakers",
      "isDefault": true,
      "isCable": false
    }
  ],
  "loopbackSupported": true,
  "host": "PulseAudio",
  "defaultInput": "Microphone",
  "defaultOutput": "Speakers",
  "systemMic": "Microphone",
  "systemPhones": "Speakers"
})json";

class PulseBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<test::PulseDaemon>();
    if (!daemon_->running()) GTEST_SKIP() << "no private sound server: " << daemon_->error();
    services_ = platform::linux_services();
  }

  platform::AudioHost& host() { return services_->audio(); }
  AudioDevices audio() { return {host(), memory_}; }

  AudioDevicePtr device(AudioDirection direction, std::string_view id) {
    auto list = host().devices(direction);
    if (!list) return nullptr;
    for (const auto& d : *list) {
      if (auto i = d->id(); i && *i == id) return d;
    }
    return nullptr;
  }

  std::unique_ptr<test::PulseDaemon> daemon_;
  std::shared_ptr<platform::Services> services_;
  DeviceMemory memory_;
};

TEST_F(PulseBackend, ListsSinksAndSourcesWithDefaultsAndConfigs) {
  EXPECT_EQ(host().name(), "PulseAudio");
  EXPECT_TRUE(host().loopback_supported());

  auto names = [&](AudioDirection d) {
    std::vector<std::string> out;
    auto list = host().devices(d);
    if (!list) return out;
    for (const auto& dev : *list) out.push_back(dev->name().value());
    return out;
  };
  EXPECT_EQ(names(AudioDirection::Output),
            (std::vector<std::string>{"CABLE Input (VB-Audio Virtual Cable)", "Speakers"}));
  // The sinks' monitors are their loopback, not inputs.
  EXPECT_EQ(names(AudioDirection::Input),
            (std::vector<std::string>{"CABLE Output (VB-Audio Virtual Cable)", "Microphone"}));

  auto def_out = host().default_device(AudioDirection::Output);
  auto def_in = host().default_device(AudioDirection::Input);
  ASSERT_TRUE(def_out && def_in);
  EXPECT_EQ(def_out->name().value(), "Speakers");
  EXPECT_EQ(def_out->id().value(), "speakers");
  EXPECT_EQ(def_in->name().value(), "Microphone");

  struct Case {
    AudioDirection direction;
    std::string id;
    bool output_config;
    uint32_t rate;
    uint16_t channels;
  };
  const Case cases[] = {
      {AudioDirection::Output, "cable", true, 48000, 2},
      {AudioDirection::Output, "speakers", true, 48000, 2},
      {AudioDirection::Output, "speakers", false, 48000, 2},  // its loopback
      {AudioDirection::Input, "mic", false, 44100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto dev = device(c.direction, c.id);
    ASSERT_TRUE(dev);
    auto cfg = c.output_config ? dev->default_output_config() : dev->default_input_config();
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->sample_rate, c.rate);
    EXPECT_EQ(cfg->channels, c.channels);
    EXPECT_EQ(cfg->format, SampleFormat::F32);
  }
  EXPECT_FALSE(device(AudioDirection::Input, "mic")->default_output_config());
}

TEST_F(PulseBackend, DeviceReportDescribesThePrivateServer) {
  const DeviceReport report = build_device_report(audio());
  EXPECT_EQ(report.host, "PulseAudio");
  EXPECT_TRUE(report.loopbackSupported);
  EXPECT_EQ(report.defaultOutput, "Speakers");
  EXPECT_EQ(report.defaultInput, "Microphone");
  EXPECT_EQ(report.systemPhones, "Speakers");
  EXPECT_EQ(report.systemMic, "Microphone");
  EXPECT_EQ(device_report_to_json_text(report, 2), kPrivateServerReport);
  auto cable = find_cable_output_device(audio());
  ASSERT_TRUE(cable) << cable.error();
  EXPECT_EQ((*cable)->id().value(), "cable");
}

TEST_F(PulseBackend, ListDevicesPrintsThePrivateServersDevices) {
  test::TempDir home;
  test::ExecOptions options;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    options.env[name] = home.path().string();
  }
  auto r = test::run_program(test::product_executable(), {"--list-devices"}, options);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kPrivateServerReport) + "\n");
}

// A 1 kHz tone at half scale played into "Speakers" and recorded from its monitor keeps its
// level (RMS 0.354, within 10%) and frequency (within 2 Hz), in either sample format.
TEST_F(PulseBackend, ToneRoundTripsThroughASinkAndItsMonitor) {
  for (SampleFormat format : {SampleFormat::F32, SampleFormat::I16}) {
    SCOPED_TRACE(std::string(platform::sample_format_name(format)));
    auto speakers = device(AudioDirection::Output, "speakers");
    ASSERT_TRUE(speakers);
    StreamConfig out_cfg = speakers->default_output_config().value();
    StreamConfig in_cfg = speakers->default_input_config().value();
    out_cfg.format = format;
    in_cfg.format = format;

    auto recorder = std::make_shared<Recorder>(in_cfg.channels, in_cfg.sample_rate * 3);
    ErrorLog in_errors, out_errors;
    auto capture = speakers->build_input_stream(
        in_cfg, [recorder](InputBuffer b) { (*recorder)(b); },
        [&](const StreamError& e) { in_errors(e); }, {});
    ASSERT_TRUE(capture) << capture.error();
    ASSERT_TRUE((*capture)->play());

    auto tone = std::make_shared<Tone>();
    tone->rate = out_cfg.sample_rate;
    tone->channels = out_cfg.channels;
    auto playback = speakers->build_output_stream(
        out_cfg, [tone](OutputBuffer b) { (*tone)(b); },
        [&](const StreamError& e) { out_errors(e); });
    ASSERT_TRUE(playback) << playback.error();
    ASSERT_TRUE((*playback)->play());

    ASSERT_TRUE(eventually([&] { return recorder->count.load() >= in_cfg.sample_rate * 1.6; }))
        << "recorded " << recorder->count.load();
    playback->reset();
    capture->reset();

    auto m = measure(recorder->take(), in_cfg.sample_rate);
    ASSERT_TRUE(m) << "no unbroken tone of 200 ms recorded";
    EXPECT_NEAR(m->rms, 0.5 / std::numbers::sqrt2, 0.035) << m->seconds << " s measured";
    EXPECT_NEAR(m->frequency, 1000.0, 2.0) << m->seconds << " s measured";
    EXPECT_EQ(in_errors.invalidated + out_errors.invalidated, 0);
    // Capture comes in 10 ms blocks.
    EXPECT_EQ(recorder->min_block.load(), in_cfg.sample_rate / 100);
    EXPECT_EQ(recorder->max_block.load(), in_cfg.sample_rate / 100);
  }
}

// The daemon's 10 ms loopback into "Speakers" makes the sink render in small pieces, each
// posted to its monitor as it comes. A capture of that monitor still sleeps about once per
// 10 ms block it delivers (the whole stream, not each piece, wakes its thread), counted as
// the voluntary context switches of the thread its callbacks run on. A loaded machine only
// merges more pieces into each wake.
TEST_F(PulseBackend, MonitorCaptureWakesOncePerBlockNotOncePerPiece) {
  auto speakers = device(AudioDirection::Output, "speakers");
  ASSERT_TRUE(speakers);
  StreamConfig cfg = speakers->default_input_config().value();
  std::atomic<pid_t> thread{0};
  std::atomic<int> blocks{0};
  auto capture = speakers->build_input_stream(
      cfg,
      [&](InputBuffer) {
        thread.store(static_cast<pid_t>(::gettid()));
        ++blocks;
      },
      [](const StreamError&) {}, {});
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE((*capture)->play());
  auto sleeps = [&] {
    std::ifstream status("/proc/self/task/" + std::to_string(thread.load()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    return -1L;
  };
  // Past the start's own round trips.
  ASSERT_TRUE(eventually([&] { return blocks.load() >= 30; }, 10s));
  const long sleeps_before = sleeps();
  const int blocks_before = blocks.load();
  ASSERT_GE(sleeps_before, 0);
  ASSERT_TRUE(eventually([&] { return blocks.load() >= blocks_before + 200; }, 20s));
  const long woke = sleeps() - sleeps_before;
  const int delivered = blocks.load() - blocks_before;
  // One wake a block, with room for the odd extra; one wake a piece is four or more.
  EXPECT_LE(woke, delivered * 3 / 2) << woke << " wakes for " << delivered << " blocks";
}

// The product's own path: 16 kHz speech queued for the player, resampled to the device and
// played into "Speakers"; its monitor, recorded through the layer, carries the tone at the
// same level and frequency, and the level probe of that loopback hears it too while the
// silent microphone probes at exactly 0.
TEST_F(PulseBackend, PlayerToneReachesTheSinkAndItsMonitor) {
  auto speakers = device(AudioDirection::Output, "speakers");
  auto mic = device(AudioDirection::Input, "mic");
  ASSERT_TRUE(speakers && mic);

  StreamConfig in_cfg = speakers->default_input_config().value();
  auto recorder = std::make_shared<Recorder>(in_cfg.channels, in_cfg.sample_rate * 10);
  auto capture = speakers->build_input_stream(in_cfg, [recorder](InputBuffer b) { (*recorder)(b); },
                                              nullptr, {});
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE((*capture)->play());

  auto queue = playback_queue_new();
  std::vector<int16_t> speech(16000 * 4);
  for (size_t i = 0; i < speech.size(); ++i) {
    speech[i] = static_cast<int16_t>(
        std::lround(16384.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 16000.0)));
  }
  playback_queue_append(*queue, speech);
  auto out = open_output_stream(speakers, "phones", {{queue, output_gains_new(true, 1.0f, 1.0f)}},
                                nullptr, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->rate, 48000u);
  EXPECT_EQ(out->channels, 2u);

  ASSERT_TRUE(eventually([&] { return recorder->count.load() >= in_cfg.sample_rate * 1.6; }));
  auto loop_peak = open_level_probe(speakers, 300ms, services_->clock());
  auto mic_peak = open_level_probe(mic, 300ms, services_->clock());
  out->stream.reset();
  capture->reset();

  auto m = measure(recorder->take(), in_cfg.sample_rate);
  ASSERT_TRUE(m) << "no unbroken tone of 200 ms recorded";
  EXPECT_NEAR(m->rms, 0.5 / std::numbers::sqrt2, 0.035) << m->seconds << " s measured";
  EXPECT_NEAR(m->frequency, 1000.0, 2.0) << m->seconds << " s measured";
  ASSERT_TRUE(loop_peak) << loop_peak.error();
  EXPECT_NEAR(*loop_peak, 16384.0 / std::numbers::sqrt2, 1200.0);
  ASSERT_TRUE(mic_peak) << mic_peak.error();
  EXPECT_EQ(*mic_peak, 0.0f);
}

TEST_F(PulseBackend, StreamOnTheDefaultStaysWhileTheHandleFollowsANewDefault) {
  auto def_out = host().default_device(AudioDirection::Output);
  ASSERT_TRUE(def_out);
  auto speakers = device(AudioDirection::Output, "speakers");
  auto cable = device(AudioDirection::Output, "cable");
  ASSERT_TRUE(speakers && cable);

  auto record = [&](const AudioDevicePtr& dev, std::shared_ptr<Recorder>& rec) {
    StreamConfig cfg = dev->default_input_config().value();
    rec = std::make_shared<Recorder>(cfg.channels, cfg.sample_rate * 10);
    return dev->build_input_stream(cfg, [rec](InputBuffer b) { (*rec)(b); }, nullptr, {});
  };
  std::shared_ptr<Recorder> on_speakers, on_cable;
  auto rec_speakers = record(speakers, on_speakers);
  auto rec_cable = record(cable, on_cable);
  ASSERT_TRUE(rec_speakers && rec_cable);
  ASSERT_TRUE((*rec_speakers)->play() && (*rec_cable)->play());

  auto open_tone = [&](std::shared_ptr<Tone>& tone, ErrorLog& errors) {
    StreamConfig cfg = def_out->default_output_config().value();
    tone = std::make_shared<Tone>();
    tone->rate = cfg.sample_rate;
    tone->channels = cfg.channels;
    return def_out->build_output_stream(
        cfg, [tone](OutputBuffer b) { (*tone)(b); },
        [&errors](const StreamError& e) { errors(e); });
  };
  std::shared_ptr<Tone> first_tone;
  ErrorLog first_errors;
  auto first = open_tone(first_tone, first_errors);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)->play());
  ASSERT_TRUE(eventually([&] { return first_tone->calls.load() > 5; }));

  ASSERT_TRUE(daemon_->pactl({"set-default-sink", "cable"}));
  EXPECT_TRUE(eventually([&] { return def_out->id().value_or("") == "cable"; }));
  EXPECT_EQ(def_out->name().value(), "CABLE Input (VB-Audio Virtual Cable)");

  // The running stream goes on, on the device it was opened on.
  const uint64_t calls = first_tone->calls.load();
  EXPECT_TRUE(eventually([&] { return first_tone->calls.load() > calls + 10; }));
  EXPECT_EQ(first_errors.invalidated, 0);

  // A stream opened now on the same handle plays on the new default.
  std::shared_ptr<Tone> second_tone;
  ErrorLog second_errors;
  auto second = open_tone(second_tone, second_errors);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE((*second)->play());
  ASSERT_TRUE(eventually([&] { return on_cable->count.load() > 48000 * 1.5; }));
  first->reset();
  second->reset();
  rec_speakers->reset();
  rec_cable->reset();

  auto loud = [](const std::vector<float>& x) {
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    return peak > 0.3f;
  };
  EXPECT_TRUE(loud(on_speakers->take()));
  EXPECT_TRUE(loud(on_cable->take()));
}

// A sink's monitor as the server's default source is a loopback, not a microphone.
TEST_F(PulseBackend, MonitorAsDefaultSourceMeansNoDefaultInput) {
  auto def_in_handle = host().default_device(AudioDirection::Input);
  ASSERT_TRUE(def_in_handle);
  ASSERT_TRUE(daemon_->pactl({"set-default-source", "speakers.monitor"}));
  EXPECT_TRUE(eventually([&] { return host().default_device(AudioDirection::Input) == nullptr; }));
  EXPECT_FALSE(def_in_handle->name());
  EXPECT_FALSE(def_in_handle->build_input_stream(StreamConfig{48000, 2, SampleFormat::F32},
                                                 [](InputBuffer) {}, nullptr, {}));
  const DeviceReport report = build_device_report(audio());
  EXPECT_EQ(report.defaultInput, "");
  EXPECT_EQ(report.systemMic, "Microphone");  // following the default falls back to a real one
}

TEST_F(PulseBackend, KilledServerInvalidatesStreamsOnceAndReopeningWorksAfterRestart) {
  auto speakers = host().default_device(AudioDirection::Output);
  auto mic = host().default_device(AudioDirection::Input);
  ASSERT_TRUE(speakers && mic);
  StreamConfig out_cfg = speakers->default_output_config().value();
  StreamConfig in_cfg = mic->default_input_config().value();

  auto tone = std::make_shared<Tone>();
  tone->rate = out_cfg.sample_rate;
  tone->channels = out_cfg.channels;
  auto recorder = std::make_shared<Recorder>(in_cfg.channels, in_cfg.sample_rate * 10);
  ErrorLog out_errors, in_errors;
  auto playback = speakers->build_output_stream(
      out_cfg, [tone](OutputBuffer b) { (*tone)(b); },
      [&](const StreamError& e) { out_errors(e); });
  auto capture = mic->build_input_stream(
      in_cfg, [recorder](InputBuffer b) { (*recorder)(b); },
      [&](const StreamError& e) { in_errors(e); }, {});
  ASSERT_TRUE(playback && capture);
  ASSERT_TRUE((*playback)->play() && (*capture)->play());
  ASSERT_TRUE(eventually([&] { return tone->calls.load() > 5 && recorder->count.load() > 0; }));

  daemon_->kill();
  EXPECT_TRUE(eventually([&] { return out_errors.invalidated > 0 && in_errors.invalidated > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(out_errors.invalidated, 1);
  EXPECT_EQ(in_errors.invalidated, 1);
  EXPECT_FALSE((*playback)->play());
  EXPECT_FALSE(host().devices(AudioDirection::Output));
  EXPECT_EQ(host().default_device(AudioDirection::Output), nullptr);
  playback->reset();
  capture->reset();

  ASSERT_TRUE(daemon_->start()) << daemon_->error();
  // The same default handle works again on the new server.
  EXPECT_EQ(speakers->name().value_or(""), "Speakers");
  ASSERT_EQ(host().devices(AudioDirection::Output).value().size(), 2u);
  auto again_tone = std::make_shared<Tone>();
  again_tone->rate = out_cfg.sample_rate;
  again_tone->channels = out_cfg.channels;
  ErrorLog again_errors;
  auto again = speakers->build_output_stream(
      out_cfg, [again_tone](OutputBuffer b) { (*again_tone)(b); },
      [&](const StreamError& e) { again_errors(e); });
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE((*again)->play());
  EXPECT_TRUE(eventually([&] { return again_tone->calls.load() > 10; }));
  EXPECT_EQ(again_errors.invalidated, 0);
}

TEST_F(PulseBackend, RemovedSinkInvalidatesItsStreamsButNotOthers) {
  auto cable = device(AudioDirection::Output, "cable");
  auto speakers = device(AudioDirection::Output, "speakers");
  ASSERT_TRUE(cable && speakers);
  ErrorLog cable_errors, loop_errors, speaker_errors;
  auto silence = [](OutputBuffer) {};
  auto on_cable = cable->build_output_stream(cable->default_output_config().value(), silence,
                                             [&](const StreamError& e) { cable_errors(e); });
  auto cable_loop = cable->build_input_stream(
      cable->default_input_config().value(), [](InputBuffer) {},
      [&](const StreamError& e) { loop_errors(e); }, {});
  auto on_speakers =
      speakers->build_output_stream(speakers->default_output_config().value(), silence,
                                    [&](const StreamError& e) { speaker_errors(e); });
  ASSERT_TRUE(on_cable && cable_loop && on_speakers);
  ASSERT_TRUE((*on_cable)->play() && (*cable_loop)->play() && (*on_speakers)->play());

  auto modules = daemon_->pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules);
  std::string index;
  std::istringstream lines(*modules);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sink_name=cable") != std::string::npos) index = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(index.empty()) << *modules;
  ASSERT_TRUE(daemon_->pactl({"unload-module", index}));

  EXPECT_TRUE(
      eventually([&] { return cable_errors.invalidated > 0 && loop_errors.invalidated > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cable_errors.invalidated, 1);
  EXPECT_EQ(speaker_errors.invalidated, 0);
  EXPECT_FALSE(cable->build_output_stream(
      cable->default_output_config().value_or(StreamConfig{48000, 2}), silence, nullptr));
  EXPECT_EQ(host().devices(AudioDirection::Output).value().size(), 1u);
}

// A sound mixer lists our streams by their role, under the application's name and icon.
TEST_F(PulseBackend, StreamsCarryTheirNameAndTheApplicationsNameAndIcon) {
  auto speakers = device(AudioDirection::Output, "speakers");
  ASSERT_TRUE(speakers);
  auto config = speakers->default_output_config().value();
  config.name = "Tolvera — headphones";
  auto stream = speakers->build_output_stream(
      config, [](OutputBuffer) {}, nullptr);
  ASSERT_TRUE(stream) << stream.error();
  auto listed = daemon_->pactl({"list", "sink-inputs"});
  ASSERT_TRUE(listed) << listed.error();
  for (const char* line :
       {"media.name = \"Tolvera — headphones\"", "application.name = \"Tolvera Translate\"",
        "application.icon_name = \"com.tolvera.desktop\""}) {
    EXPECT_NE(listed->find(line), std::string::npos) << line << " in\n" << *listed;
  }
}

TEST_F(PulseBackend, LateDataCallbackIsReportedAsUnderrun) {
  auto speakers = device(AudioDirection::Output, "speakers");
  ASSERT_TRUE(speakers);
  ErrorLog errors;
  std::atomic<int> calls{0};
  auto stream = speakers->build_output_stream(
      speakers->default_output_config().value(),
      [&calls](OutputBuffer) {
        if (++calls == 20) std::this_thread::sleep_for(300ms);
      },
      [&](const StreamError& e) { errors(e); });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(eventually([&] { return errors.underruns > 0; }));
  EXPECT_EQ(errors.invalidated, 0);
}

// An exception out of a data callback is reported like a fault of one of the product's
// threads, once, and to the stream's owner; the stream goes on calling.
TEST_F(PulseBackend, CallbackExceptionsAreReportedOnceAndTheStreamGoesOn) {
  auto speakers = device(AudioDirection::Output, "speakers");
  ASSERT_TRUE(speakers);
  for (bool playback : {true, false}) {
    SCOPED_TRACE(playback ? "playback" : "capture");
    test::LogCapture logs;
    ErrorLog errors;
    std::atomic<int> calls{0};
    auto flaky = [&calls] {
      if (++calls % 2 == 0) throw std::runtime_error("mixer broke");
    };
    const StreamConfig cfg = speakers->default_output_config().value();
    auto on_error = [&](const StreamError& e) { errors(e); };
    auto stream =
        playback ? speakers->build_output_stream(
                       cfg, [&](OutputBuffer) { flaky(); }, on_error)
                 : speakers->build_input_stream(cfg, [&](InputBuffer) { flaky(); }, on_error, {});
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    EXPECT_TRUE(eventually([&] { return calls.load() > 10; }));
    stream->reset();

    const std::string expected =
        std::string("PANIC on thread ") + (playback ? "audio-pulse-out" : "audio-pulse-in") +
        ": panicked in the data callback of a " + (playback ? "playback" : "capture") +
        " stream:\nuncaught std::runtime_error: mixer broke";
    int panics = 0;
    for (const auto& r : logs.records()) {
      if (r.message.find("PANIC") == std::string::npos) continue;
      ++panics;
      EXPECT_EQ(r.level, log::Level::Error);
      EXPECT_EQ(r.message.substr(0, expected.size()), expected);
    }
    EXPECT_EQ(panics, 1);
    EXPECT_EQ(errors.other, 1);
    EXPECT_EQ(errors.invalidated, 0);
  }
}

TEST_F(PulseBackend, StreamsCallNothingUntilPlayedAndStopWhilePaused) {
  auto speakers = device(AudioDirection::Output, "speakers");
  auto mic = device(AudioDirection::Input, "mic");
  ASSERT_TRUE(speakers && mic);
  std::atomic<int> played{0}, recorded{0};
  auto out = speakers->build_output_stream(
      speakers->default_output_config().value(), [&played](OutputBuffer) { ++played; }, nullptr);
  auto in = mic->build_input_stream(mic->default_input_config().value(),
                                    [&recorded](InputBuffer) { ++recorded; }, nullptr, {});
  ASSERT_TRUE(out && in);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(played, 0);
  EXPECT_EQ(recorded, 0);

  for (auto* s : {out->get(), in->get()}) ASSERT_TRUE(s->play());
  EXPECT_TRUE(eventually([&] { return played > 5 && recorded > 5; }));
  for (auto* s : {out->get(), in->get()}) ASSERT_TRUE(s->pause());
  std::this_thread::sleep_for(50ms);
  const int played_at_pause = played, recorded_at_pause = recorded;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(played, played_at_pause);
  EXPECT_EQ(recorded, recorded_at_pause);

  for (auto* s : {out->get(), in->get()}) ASSERT_TRUE(s->play());
  EXPECT_TRUE(
      eventually([&] { return played > played_at_pause + 5 && recorded > recorded_at_pause + 5; }));
}

// A stream paused or started from a callback of its own (the event thread) must neither
// wait for itself nor trip over the server's late answer.
TEST_F(PulseBackend, StreamPausedFromItsOwnCallbackStops) {
  auto speakers = device(AudioDirection::Output, "speakers");
  ASSERT_TRUE(speakers);
  std::atomic<int> played{0};
  std::atomic<platform::AudioStream*> self{nullptr};
  auto out = speakers->build_output_stream(
      speakers->default_output_config().value(),
      [&](OutputBuffer) {
        if (++played == 5) {
          if (auto* s = self.load()) (void)s->pause();
        }
      },
      nullptr);
  ASSERT_TRUE(out) << out.error();
  self = out->get();
  ASSERT_TRUE((*out)->play());
  ASSERT_TRUE(eventually([&] { return played >= 5; }));
  std::this_thread::sleep_for(200ms);  // the server's answer to the pause arrives meanwhile
  EXPECT_EQ(played, 5);
  ASSERT_TRUE((*out)->play());
  EXPECT_TRUE(eventually([&] { return played > 10; }));
}

TEST_F(PulseBackend, RejectsStreamsItCannotOpen) {
  auto mic = device(AudioDirection::Input, "mic");
  auto speakers = device(AudioDirection::Output, "speakers");
  ASSERT_TRUE(mic && speakers);
  const StreamConfig good = speakers->default_output_config().value();
  StreamConfig u16 = good;
  u16.format = SampleFormat::U16;
  StreamConfig no_channels = good;
  no_channels.channels = 0;
  EXPECT_FALSE(speakers->build_output_stream(
      u16, [](OutputBuffer) {}, nullptr));
  EXPECT_FALSE(speakers->build_output_stream(
      no_channels, [](OutputBuffer) {}, nullptr));
  EXPECT_FALSE(mic->build_output_stream(
      good, [](OutputBuffer) {}, nullptr));
  // A mono stream on a stereo sink is fine: the server maps it.
  StreamConfig mono = good;
  mono.channels = 1;
  EXPECT_TRUE(speakers->build_output_stream(
      mono, [](OutputBuffer) {}, nullptr));
}

// A program playing 100 % left and 50 % right, lowered and given back, plays as it did: the
// loudest channel carries the level and the others keep their share.
TEST_F(PulseBackend, SessionVolumeKeepsTheLeftRightBalance) {
  auto speakers = device(AudioDirection::Output, "speakers");
  ASSERT_TRUE(speakers);
  auto config = speakers->default_output_config().value();
  ASSERT_EQ(config.channels, 2u);
  config.name = "balanced";
  auto stream = speakers->build_output_stream(
      config, [](OutputBuffer) {}, nullptr);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  // "Sink Input #N" of our stream, and its volume line.
  auto listed = [&]() -> std::pair<std::string, std::string> {
    auto text = daemon_->pactl({"list", "sink-inputs"}).value_or("");
    const size_t at = text.find("media.name = \"balanced\"");
    const size_t head = text.rfind("Sink Input #", at);
    if (at == std::string::npos || head == std::string::npos) return {};
    const size_t vol = text.find("Volume:", head);
    const std::string index = text.substr(head + 12, text.find('\n', head) - head - 12);
    return {index, text.substr(vol, text.find('\n', vol) - vol)};
  };
  const std::string index = listed().first;
  ASSERT_FALSE(index.empty());
  ASSERT_TRUE(daemon_->pactl({"set-sink-input-volume", index, "100%", "50%"}));
  auto render = services_->audio_sessions().render_sessions();
  ASSERT_TRUE(render) << render.error().text;
  std::shared_ptr<platform::SessionVolume> volume;
  for (const auto& s : *render) {
    if (s.pid == static_cast<uint32_t>(::getpid())) volume = s.volume;
  }
  ASSERT_TRUE(volume);
  const std::string before = listed().second;
  EXPECT_NE(before.find("/  50% /"), std::string::npos) << before;
  for (float level : {0.2f, 0.0f, 1.0f}) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(volume->set_master_volume(level));
    EXPECT_NEAR(volume->master_volume().value(), level, 0.01f);
  }
  EXPECT_EQ(listed().second, before);
}

// Our own playback is a render session of "Speakers" with a volume that really scales what
// the sink plays; our recording of the microphone is a capture session, a recording of a
// monitor is not.
TEST_F(PulseBackend, SessionsListOurStreamsAndTheirVolumeActs) {
  auto& sessions = services_->audio_sessions();
  auto speakers = device(AudioDirection::Output, "speakers");
  auto mic = device(AudioDirection::Input, "mic");
  ASSERT_TRUE(speakers && mic);
  StreamConfig out_cfg = speakers->default_output_config().value();
  StreamConfig loop_cfg = speakers->default_input_config().value();
  auto tone = std::make_shared<Tone>();
  tone->rate = out_cfg.sample_rate;
  tone->channels = out_cfg.channels;
  auto recorder = std::make_shared<Recorder>(loop_cfg.channels, loop_cfg.sample_rate * 10);
  auto playback = speakers->build_output_stream(
      out_cfg, [tone](OutputBuffer b) { (*tone)(b); }, nullptr);
  auto loop = speakers->build_input_stream(loop_cfg, [recorder](InputBuffer b) { (*recorder)(b); },
                                           nullptr, {});
  auto capture =
      mic->build_input_stream(mic->default_input_config().value(), [](InputBuffer) {}, nullptr, {});
  ASSERT_TRUE(playback && loop && capture);
  ASSERT_TRUE((*playback)->play() && (*loop)->play() && (*capture)->play());

  auto render = sessions.render_sessions();
  ASSERT_TRUE(render) << render.error().text;
  const platform::AudioSession* ours = nullptr;
  for (const auto& s : *render) {
    EXPECT_NE(s.pid, 0u);
    if (s.pid == static_cast<uint32_t>(::getpid())) ours = &s;
  }
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->endpoint_name, "Speakers");
  EXPECT_TRUE(ours->active);
  EXPECT_EQ(ours->image_path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(ours->binary, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  ASSERT_TRUE(ours->volume);
  EXPECT_NEAR(ours->volume->master_volume().value(), 1.0f, 0.01f);

  auto capture_sessions = sessions.capture_sessions();
  ASSERT_TRUE(capture_sessions) << capture_sessions.error().text;
  ASSERT_EQ(capture_sessions->size(), 1u);  // the monitor recording is not one
  EXPECT_EQ(capture_sessions->front().endpoint_name, "Microphone");
  EXPECT_EQ(capture_sessions->front().pid, static_cast<uint32_t>(::getpid()));

  // Full level first, then a quarter.
  ASSERT_TRUE(eventually([&] { return recorder->count.load() > loop_cfg.sample_rate; }));
  ASSERT_TRUE(ours->volume->set_master_volume(0.25f));
  EXPECT_NEAR(ours->volume->master_volume().value(), 0.25f, 0.01f);
  const size_t mark = recorder->count.load();
  ASSERT_TRUE(eventually([&] { return recorder->count.load() > mark + loop_cfg.sample_rate; }));
  const std::vector<float> all = recorder->take();
  auto peak = [](std::span<const float> x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
  };
  const size_t tenth = loop_cfg.sample_rate / 10;
  EXPECT_NEAR(peak(std::span(all).subspan(mark - 3 * tenth, 2 * tenth)), 0.5f, 0.02f);
  EXPECT_NEAR(peak(std::span(all).subspan(all.size() - 3 * tenth, 2 * tenth)), 0.125f, 0.01f);

  EXPECT_EQ(
      sessions
          .open_process_loopback(1, platform::ProcessLoopbackMode::ExcludeTree, nullptr, nullptr)
          .error()
          .kind,
      platform::SessionsErrorKind::Unsupported);
  // A process that plays nothing has no stream to follow.
  const int quiet = test::start_program("/bin/sleep", {"30"});
  ASSERT_GT(quiet, 0);
  auto none = sessions.open_process_loopback(
      static_cast<uint32_t>(quiet), platform::ProcessLoopbackMode::IncludeTree, nullptr, nullptr);
  test::stop_program(quiet, SIGKILL);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, platform::SessionsErrorKind::Failed);
  EXPECT_EQ(sessions.microphone_use().error().kind, platform::SessionsErrorKind::Unsupported);
}

// A sound server that accepts connections and never answers.
class HungServer {
 public:
  HungServer() {
    const auto path = dir_.path() / "native";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listener_ < 0 || path.string().size() >= sizeof(addr.sun_path)) return;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(listener_, 16) == 0) {
      address_ = "unix:" + path.string();
    }
  }
  ~HungServer() {
    for (int fd : accepted_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  // Empty when it could not listen.
  const std::string& address() const { return address_; }
  // Connections made so far; they stay open, unanswered.
  size_t connections() {
    for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) accepted_.push_back(fd);
    return accepted_.size();
  }

 private:
  test::TempDir dir_;
  int listener_ = -1;
  std::string address_;
  std::vector<int> accepted_;
};

// Two callers waiting for the same connection both give up, and the one that gives up
// second must not look at a connection the first one threw away.
TEST(PulseConnection, CallersWaitingOnAHungServerBothFailCleanly) {
  HungServer server;
  ASSERT_FALSE(server.address().empty());
  auto host = platform::make_pulse_audio_host({server.address(), 1000ms});
  std::atomic<int> failures{0};
  auto ask = [&] {
    if (!host->devices(AudioDirection::Output)) ++failures;
  };
  std::thread first(ask);
  std::this_thread::sleep_for(50ms);
  std::thread second(ask);
  first.join();
  second.join();
  EXPECT_EQ(failures, 2);
}

// What the device report asks, in its order, against a hung server: the first question
// waits out its deadline and the rest fail at once on the same connection, instead of each
// connecting anew and waiting its own deadline.
TEST(PulseConnection, HungServerCostsOneDeadlineForAllTheReportAsks) {
  HungServer server;
  ASSERT_FALSE(server.address().empty());
  constexpr auto kTimeout = 1500ms;
  auto host = platform::make_pulse_audio_host({server.address(), kTimeout});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host->default_device(AudioDirection::Input), nullptr);
  EXPECT_EQ(host->default_device(AudioDirection::Output), nullptr);
  auto pinned = host->devices(AudioDirection::Output);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error(), "the sound server does not answer");
  EXPECT_FALSE(host->devices(AudioDirection::Input));
  EXPECT_EQ(host->default_device(AudioDirection::Input), nullptr);
  EXPECT_EQ(host->default_device(AudioDirection::Output), nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 3 * kTimeout);  // six deadlines before
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace tolvera
