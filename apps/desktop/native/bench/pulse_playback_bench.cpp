// The product's playback path (queue, player, PulseAudio stream) on a private daemon while
// busy loops load every core and another thread keeps asking for devices, as the audio
// supervisor does. One iteration plays for the given seconds. Counters:
//   underrun_reports   underruns the server reported (the backend passes at most one a second)
//   tone_breaks        breaks in the 1 kHz tone recorded from the sink's monitor (a late
//                      playback or a late recording both show here)
//   player_underruns   20 ms blocks the player could fill only partly (the feed, not the device)
//   max_callback_gap_ms  the longest time between two playback callbacks
// The target: no underrun report in 60 s with two busy loops per core.
//   pulse_playback_bench --benchmark_filter='PlaybackUnderLoad/2/60'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/player.hpp"
#include "audio/streams.hpp"
#include "platform/linux/backends.hpp"
#include "support/busy_loops.hpp"
#include "support/pulse_daemon.hpp"

namespace {

using namespace tolvera;
using namespace std::chrono_literals;
using platform::AudioDirection;

// Breaks in a recorded tone of `hz`: rising zero crossings more than 2% off the period,
// counted from the first crossing to the last.
int64_t tone_breaks(const std::vector<float>& x, uint32_t rate, double hz) {
  const double period = rate / hz;
  int64_t breaks = 0;
  double last = -1.0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (!(x[i - 1] < 0.0f && x[i] >= 0.0f)) continue;
    const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
    if (last >= 0.0 && std::fabs(at - last - period) > 0.02 * period) ++breaks;
    last = at;
  }
  return breaks;
}

void BM_PlaybackUnderLoad(benchmark::State& state) {
  const long busy_per_core = state.range(0);
  const auto seconds = std::chrono::seconds(state.range(1));
  test::PulseDaemon daemon;
  if (!daemon.running()) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  auto host = platform::make_pulse_audio_host({daemon.server()});
  platform::AudioDevicePtr speakers;
  if (auto list = host->devices(AudioDirection::Output)) {
    for (const auto& d : *list)
      if (d->id().value_or("") == "speakers") speakers = d;
  }
  if (!speakers) {
    state.SkipWithError("no speakers on the private daemon");
    return;
  }
  const platform::StreamConfig cfg = speakers->default_output_config().value();

  auto queue = playback_queue_new();
  Player player = player_new({{queue, output_gains_new(true, 1.0f, 1.0f)}}, cfg.sample_rate,
                             cfg.channels, echo_ref_ring_new(), nullptr);
  std::atomic<int64_t> underruns{0};
  std::vector<float> recorded(static_cast<size_t>(cfg.sample_rate) * (seconds.count() + 5));
  std::atomic<size_t> count{0};
  std::chrono::steady_clock::time_point last_call{};
  std::chrono::steady_clock::duration max_gap{};

  for (auto _ : state) {
    std::atomic<bool> stop{false};
    // The network: 20 ms of a continuous 1 kHz tone whenever less than 200 ms is queued.
    std::thread producer([&] {
      std::vector<int16_t> block(kBlockSamples);
      uint64_t n = 0;
      while (!stop.load()) {
        while (playback_queue_len(*queue) < 3200u) {
          for (auto& s : block)
            s = static_cast<int16_t>(
                std::lround(16384.0 * std::sin(2.0 * std::numbers::pi * 1000.0 *
                                               static_cast<double>(n++ % 16) / 16000.0)));
          playback_queue_append(*queue, block);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    std::thread supervisor([&] {
      while (!stop.load()) {
        benchmark::DoNotOptimize(host->devices(AudioDirection::Output));
        benchmark::DoNotOptimize(host->default_device(AudioDirection::Output));
        std::this_thread::sleep_for(20ms);
      }
    });
    std::this_thread::sleep_for(300ms);

    auto monitor = speakers->build_input_stream(
        cfg,
        [&](platform::InputBuffer b) {
          size_t n = count.load(std::memory_order_relaxed);
          for (size_t f = 0; f * cfg.channels < b.f32.size() && n < recorded.size(); ++f)
            recorded[n++] = b.f32[f * cfg.channels];
          count.store(n, std::memory_order_relaxed);
        },
        nullptr, {});
    auto playback = speakers->build_output_stream(
        cfg,
        [&](platform::OutputBuffer b) {
          const auto now = std::chrono::steady_clock::now();
          if (last_call != std::chrono::steady_clock::time_point{})
            max_gap = std::max(max_gap, now - last_call);
          last_call = now;
          output_callback_f32(player, b.f32);
        },
        [&](const platform::StreamError& e) {
          if (e.text.find("underrun") != std::string::npos) ++underruns;
        });
    if (!monitor || !playback || !(*monitor)->play() || !(*playback)->play()) {
      stop = true;
      producer.join();
      supervisor.join();
      state.SkipWithError("the streams did not open");
      return;
    }
    {
      const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
      test::BusyLoops load(busy_per_core * cores);
      std::this_thread::sleep_for(seconds);
    }
    playback->reset();
    monitor->reset();
    stop = true;
    producer.join();
    supervisor.join();
  }
  recorded.resize(count.load());
  state.counters["underrun_reports"] = static_cast<double>(underruns.load());
  state.counters["tone_breaks"] =
      static_cast<double>(tone_breaks(recorded, cfg.sample_rate, 1000.0));
  state.counters["player_underruns"] = static_cast<double>(queue->underruns.load());
  state.counters["max_callback_gap_ms"] =
      std::chrono::duration<double, std::milli>(max_gap).count();
  state.counters["busy_loops"] =
      static_cast<double>(busy_per_core * ::sysconf(_SC_NPROCESSORS_ONLN));
}
BENCHMARK(BM_PlaybackUnderLoad)
    ->ArgNames({"busy_per_core", "seconds"})
    ->Args({0, 10})
    ->Args({2, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
