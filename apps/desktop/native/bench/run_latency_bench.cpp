// A translation run's latency on its real path: the run in-process as the application starts
// it (dispatcher, audio supervisor, sessions) on a private PulseAudio daemon, against the test
// translation server on 127.0.0.1. Each iteration is one 1 kHz burst; its time is the burst's
// latency, so the reported time is the mean.
//
//   MicToWire    the burst's first sample delivered by the microphone source -> the frame
//                holding it arriving at the peer. The source's delivery is timed by a second
//                client recording the same source; a frame leaves only once full, so
//                fill_ms (the frame's samples after the onset) is part of it and
//                after_fill_* the rest. Target: within 20-40 ms plus the frame's 20 ms.
//   WireToCable  the peer sending the block that starts the burst -> its first sample in the
//                virtual cable's output source "CABLE Output" (what the call program
//                records; recorded there rather than on the sink's monitor, whose capture
//                the audio layer takes in 10 ms batches). to_queue_ms is the part until the
//                run's cable queue holds it.
//
// Counters in ms: mean, p95, max; misses counts bursts not seen within 5 s. Under load the
// timing clients are late too, which hides a little of the run's own delay.
// Arguments: dsp (1: the microphone's default gain control, noise suppression and echo
// cancellation; 0: none) and busy_per_core (spinning processes per core during the run).
//   run_latency_bench --benchmark_filter='MicToWire/dsp:1/busy_per_core:0'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "platform/linux/backends.hpp"
#include "support/busy_loops.hpp"
#include "support/translation_run.hpp"

namespace {

using namespace tolvera;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::AudioDirection;

constexpr float kBurstAmplitude = 0.5f;
constexpr float kOnset = 0.05f;  // -26 dBFS: far above the noise floor, reached at once
constexpr double kBurstHz = 1000.0;
constexpr auto kGap = 300ms;  // between bursts: the previous one has ended everywhere
constexpr auto kLimit = 5s;
constexpr int kBursts = 60;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// <prefix>mean_ms, <prefix>p95_ms and <prefix>max_ms of `values`.
void put_spread(benchmark::State& state, const std::string& prefix, std::vector<double> values) {
  if (values.empty()) return;
  std::ranges::sort(values);
  state.counters[prefix + "mean_ms"] = mean(values);
  state.counters[prefix + "p95_ms"] = values[std::min(values.size() - 1, values.size() * 95 / 100)];
  state.counters[prefix + "max_ms"] = values.back();
}

platform::AudioDevicePtr device_with_id(platform::AudioHost& host, AudioDirection direction,
                                        std::string_view id) {
  if (auto list = host.devices(direction))
    for (const auto& d : *list)
      if (d->id().value_or("") == id) return d;
  return nullptr;
}

// When a capture callback's sample `index` of `frames` was delivered: the last one just now.
Clock::time_point sample_time(Clock::time_point now, size_t index, size_t frames, uint32_t rate) {
  return now - std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double>(static_cast<double>(frames - 1 - index) / rate));
}

// The first frame of `b` (channel 0 of `channels`) at or above the onset level.
std::optional<size_t> onset_in(std::span<const float> b, uint16_t channels) {
  for (size_t f = 0; f * channels < b.size(); ++f)
    if (std::fabs(b[f * channels]) >= kOnset) return f;
  return std::nullopt;
}

// Records a device from a client of its own and times the first onset after arm().
class OnsetWatch {
 public:
  explicit OnsetWatch(const platform::AudioDevicePtr& device) {
    auto config = device->default_input_config();
    if (!config) return;
    config->format = platform::SampleFormat::F32;
    const uint32_t rate = config->sample_rate;
    const uint16_t channels = std::max<uint16_t>(config->channels, 1);
    auto stream =
        device->build_input_stream(*config,
                                   [this, rate, channels](platform::InputBuffer b) {
                                     if (!armed_.load(std::memory_order_acquire)) return;
                                     const auto now = Clock::now();
                                     if (auto at = onset_in(b.f32, channels)) {
                                       seen_ = sample_time(now, *at, b.f32.size() / channels, rate);
                                       armed_.store(false, std::memory_order_release);
                                     }
                                   },
                                   nullptr, {});
    if (stream && (*stream)->play()) stream_ = std::move(*stream);
  }
  bool open() const { return stream_ != nullptr; }
  void arm() {
    seen_.reset();
    armed_.store(true, std::memory_order_release);
  }
  // The onset's time, once seen.
  std::optional<Clock::time_point> seen() const {
    if (armed_.load(std::memory_order_acquire)) return std::nullopt;
    return seen_;
  }

 private:
  std::atomic<bool> armed_{false};
  std::optional<Clock::time_point> seen_;  // written while armed, read after
  std::unique_ptr<platform::AudioStream> stream_;
};

// The peer's side: when the first frame holding an onset arrived after arm(), and the onset's
// sample in it.
class FrameOnset {
 public:
  struct Seen {
    Clock::time_point at;
    size_t index = 0;
  };
  explicit FrameOnset(std::shared_ptr<test::PeerConnection> conn)
      : conn_(std::move(conn)), reader_([this] { read(); }) {}
  ~FrameOnset() {
    reading_ = false;
    reader_.join();
  }
  FrameOnset(const FrameOnset&) = delete;
  FrameOnset& operator=(const FrameOnset&) = delete;

  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    seen_.reset();
  }
  std::optional<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void read() {
    const auto threshold = static_cast<int>(kOnset * 32767.0f);
    std::array<int16_t, kFrameSamples> frame{};
    while (reading_.load()) {
      auto m = conn_->next(50ms);
      if (!m || m->kind != test::PeerMessage::Kind::Binary) continue;
      const auto now = Clock::now();
      std::memcpy(frame.data(), m->data.data(), std::min(m->data.size(), sizeof(frame)));
      auto at = std::ranges::find_if(frame, [&](int16_t x) { return std::abs(x) >= threshold; });
      if (at == frame.end()) continue;
      std::lock_guard lock(mutex_);
      if (!armed_) continue;
      armed_ = false;
      seen_ = Seen{now, static_cast<size_t>(at - frame.begin())};
    }
  }

  std::shared_ptr<test::PeerConnection> conn_;
  mutable std::mutex mutex_;
  bool armed_ = false;
  std::optional<Seen> seen_;
  std::atomic<bool> reading_{true};
  std::thread reader_;
};

// The microphone's sound: a faint noise floor (so the source never sends digital silence,
// which the run would reopen) and a 100 ms burst at each request, up to 20 ms later.
class Feeder {
 public:
  explicit Feeder(const platform::AudioDevicePtr& sink) {
    auto config = sink->default_output_config();
    if (!config) return;
    config->format = platform::SampleFormat::F32;
    const uint32_t rate = config->sample_rate;
    const uint16_t channels = std::max<uint16_t>(config->channels, 1);
    auto stream = sink->build_output_stream(
        *config,
        [this, rate, channels](platform::OutputBuffer b) {
          for (size_t f = 0; f * channels < b.f32.size(); ++f) {
            noise_ = noise_ * 1664525u + 1013904223u;
            if (left_ == 0 && !delay_ && requests_.load(std::memory_order_relaxed) > served_) {
              ++served_;
              // Anywhere within a frame of the run, not always where this callback starts.
              delay_ = (noise_ >> 8) % (rate / 50);
            }
            if (delay_ && (*delay_)-- == 0) {
              delay_.reset();
              left_ = rate / 10;
              phase_ = 0;
            }
            float v = (static_cast<float>(noise_ >> 8) / 16777216.0f - 0.5f) * 2e-3f;
            if (left_ > 0) {
              --left_;
              v = kBurstAmplitude *
                  static_cast<float>(std::sin(2.0 * std::numbers::pi * kBurstHz * phase_++ / rate));
            }
            for (uint16_t c = 0; c < channels; ++c) b.f32[f * channels + c] = v;
          }
        },
        nullptr);
    if (stream && (*stream)->play()) stream_ = std::move(*stream);
  }
  bool open() const { return stream_ != nullptr; }
  void burst() { requests_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> requests_{0};
  uint64_t served_ = 0;  // the callback's own
  std::optional<uint32_t> delay_;
  uint32_t left_ = 0;
  uint64_t phase_ = 0;
  uint32_t noise_ = 1;
  std::unique_ptr<platform::AudioStream> stream_;
};

// Starts `run` with the "out" direction only; its session's connection at the peer, or none
// once the benchmark is skipped.
std::shared_ptr<test::PeerConnection> start_run(benchmark::State& state, bool dsp,
                                                std::optional<test::TranslationRun>& run) {
  Settings settings;
  settings.translateOut = true;
  settings.translateIn = false;
  settings.micAgc = dsp;
  settings.noiseSuppression = dsp;
  settings.echoCancel = dsp;
  run.emplace(settings);
  if (!run->error().empty()) {
    state.SkipWithError(run->error().c_str());
    return nullptr;
  }
  if (auto started = run->command("start_translation"); !started) {
    state.SkipWithError(("start_translation: " + started.error()).c_str());
    return nullptr;
  }
  auto conn = run->server().wait_connection(0, 30s);
  if (!conn || !conn->wait_hello(30s)) {
    state.SkipWithError("the session did not connect");
    return nullptr;
  }
  return conn;
}

void BM_MicToWire(benchmark::State& state) {
  std::optional<test::TranslationRun> run;
  auto conn = start_run(state, state.range(0) != 0, run);
  if (!conn) return;
  auto host = platform::make_pulse_audio_host({run->daemon().server()});
  auto feedSink = device_with_id(*host, AudioDirection::Output, "feed");
  auto feedMic = device_with_id(*host, AudioDirection::Input, "feedmic");
  if (!feedSink || !feedMic) {
    state.SkipWithError("no feed devices on the private daemon");
    return;
  }
  Feeder feeder(feedSink);
  OnsetWatch source(feedMic);
  if (!feeder.open() || !source.open()) {
    state.SkipWithError("the feed streams did not open");
    return;
  }

  FrameOnset peer(conn);
  // The run settles (its first reopenings, the sinks' first blocks) before the first burst.
  std::this_thread::sleep_for(3s);

  std::vector<double> total, afterFill, fill;
  int64_t misses = 0;
  for (auto _ : state) {
    peer.arm();
    source.arm();
    feeder.burst();
    const auto until = Clock::now() + kLimit;
    while (Clock::now() < until && !(peer.seen() && source.seen()))
      std::this_thread::sleep_for(100us);
    const auto arrived = peer.seen();
    const auto delivered = source.seen();
    if (arrived && delivered) {
      const double latency = ms(arrived->at - *delivered);
      const double waited = static_cast<double>(kFrameSamples - arrived->index) / 16.0;
      total.push_back(latency);
      fill.push_back(waited);
      afterFill.push_back(latency - waited);
      state.SetIterationTime(latency / 1000.0);
    } else {
      ++misses;
      state.SetIterationTime(0.0);
    }
    std::this_thread::sleep_for(kGap);
  }
  put_spread(state, "", total);
  put_spread(state, "after_fill_", afterFill);
  state.counters["fill_ms"] = mean(fill);
  state.counters["misses"] = static_cast<double>(misses);
}

void BM_WireToCable(benchmark::State& state) {
  std::optional<test::TranslationRun> run;
  auto conn = start_run(state, state.range(0) != 0, run);
  if (!conn) return;
  auto host = platform::make_pulse_audio_host({run->daemon().server()});
  auto cable = device_with_id(*host, AudioDirection::Input, "cable_out");
  if (!cable) {
    state.SkipWithError("no cable on the private daemon");
    return;
  }
  OnsetWatch monitor(cable);
  auto queue = run->of_run([](Engine& e) { return e.outQueue; });
  if (!monitor.open() || !queue) {
    state.SkipWithError("the cable's output did not open");
    return;
  }
  // 200 ms of the burst at 16 kHz, sent as the server sends speech: 20 ms blocks.
  std::string speech(3200 * 2, '\0');
  std::optional<size_t> firstLoud;
  for (size_t i = 0; i < 3200; ++i) {
    const float v = kBurstAmplitude *
                    static_cast<float>(std::sin(2.0 * std::numbers::pi * kBurstHz * i / 16000.0));
    if (!firstLoud && std::fabs(v) >= kOnset) firstLoud = i;
    const auto x = static_cast<int16_t>(std::lround(v * 32767.0f));
    std::memcpy(speech.data() + i * 2, &x, 2);
  }
  const auto lead = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(*firstLoud) / 16000.0));
  std::this_thread::sleep_for(3s);

  std::vector<double> total, toQueue;
  int64_t misses = 0;
  uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    conn->send_text(nlohmann::json{{"type", "audio_start"}, {"seq", seq}}.dump());
    const uint64_t queuedBefore = queue->total.load();
    monitor.arm();
    const auto sent = Clock::now();
    for (size_t at = 0; at < speech.size(); at += 640) conn->send_binary(speech.substr(at, 640));
    conn->send_text(nlohmann::json{{"type", "audio_end"}, {"seq", seq}}.dump());
    std::optional<Clock::time_point> queued;
    const auto until = Clock::now() + kLimit;
    while (Clock::now() < until && !monitor.seen()) {
      if (!queued && queue->total.load() != queuedBefore) queued = Clock::now();
      std::this_thread::sleep_for(50us);
    }
    if (auto rendered = monitor.seen()) {
      const double latency = ms(*rendered - (sent + lead));
      total.push_back(latency);
      if (queued) toQueue.push_back(ms(*queued - sent));
      state.SetIterationTime(latency / 1000.0);
    } else {
      ++misses;
      state.SetIterationTime(0.0);
    }
    const auto drained = Clock::now() + kLimit;
    while (Clock::now() < drained && playback_queue_len(*queue) > 0)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(kGap);
  }
  put_spread(state, "", total);
  state.counters["to_queue_ms"] = mean(toQueue);
  state.counters["misses"] = static_cast<double>(misses);
}

// The busy loops run for the whole benchmark, the run's start included.
template <void (*Body)(benchmark::State&)>
void under_load(benchmark::State& state) {
  test::BusyLoops load(state.range(1) * ::sysconf(_SC_NPROCESSORS_ONLN));
  Body(state);
}

BENCHMARK(under_load<BM_MicToWire>)
    ->Name("MicToWire")
    ->ArgNames({"dsp", "busy_per_core"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(kBursts)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(under_load<BM_WireToCable>)
    ->Name("WireToCable")
    ->ArgNames({"dsp", "busy_per_core"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Iterations(kBursts)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
