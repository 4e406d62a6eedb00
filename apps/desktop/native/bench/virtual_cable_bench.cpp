// What the virtual microphone adds to the way of the translated voice: a tone onset played
// into "Tolvera Phone" is timed where the sink's own monitor records it and where a calling
// program records "Tolvera Microfone", both at once, on a private daemon. Counters:
//   cable_added_ms     the microphone's onset after the monitor's (what the cable adds)
//   mic_onset_ms       the microphone's onset after the tone was handed to the server
//   sink_configured_ms the sink's configured latency as the server reports it
// The target: cable_added_ms within the sink's configured latency + 20 ms.
//   virtual_cable_bench --benchmark_filter=CableOnset
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <sstream>
#include <thread>

#include "audio/devices.hpp"
#include "audio/virtual_cable.hpp"
#include "platform/linux/backends.hpp"
#include "support/pulse_daemon.hpp"

namespace {

using namespace tolvera;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::AudioDirection;

// The first time a block louder than a tenth of full scale arrived after `armed`.
struct Onset {
  std::atomic<bool> armed{false};
  std::atomic<int64_t> at{0};
  void operator()(platform::InputBuffer in) {
    if (!armed.load() || at.load() != 0) return;
    float peak = 0;
    for (float v : in.f32) peak = std::max(peak, std::fabs(v));
    if (peak > 0.1f) at.store(Clock::now().time_since_epoch().count());
  }
};

double sink_configured_ms(const test::PulseDaemon& daemon) {
  auto sinks = daemon.pactl({"list", "sinks"});
  if (!sinks) return -1;
  std::istringstream lines(*sinks);
  bool ours = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Name: ") != std::string::npos)
      ours = line.find(std::string(kCableSinkName)) != std::string::npos;
    const auto conf = line.find("configured ");
    if (ours && line.find("Latency: ") != std::string::npos && conf != std::string::npos)
      return std::stod(line.substr(conf + 11)) / 1000.0;
  }
  return -1;
}

void BM_CableOnset(benchmark::State& state) {
  test::PulseDaemon daemon({.cable = false});
  if (!daemon.running()) return state.SkipWithError(daemon.error().c_str());
  auto modules = platform::make_pulse_sound_modules({daemon.server()});
  if (!create_cable(*modules)) return state.SkipWithError("the cable could not be made");
  auto host = platform::make_pulse_audio_host({daemon.server()});
  DeviceMemory memory;
  auto phone = find_audio_device({*host, memory}, kCablePlaybackLabel, AudioDirection::Output);
  auto mic = find_audio_device({*host, memory}, kCableCaptureLabel, AudioDirection::Input);
  if (!phone || !mic) return state.SkipWithError("the cable's ends were not found");

  std::atomic<bool> tone{false};
  std::atomic<int64_t> written{0};
  double phase = 0;
  auto out = (*phone)->build_output_stream(
      {48000, 2, platform::SampleFormat::F32},
      [&](platform::OutputBuffer buf) {
        const bool on = tone.load();
        if (on && written.load() == 0) written.store(Clock::now().time_since_epoch().count());
        for (size_t i = 0; i + 1 < buf.f32.size(); i += 2) {
          buf.f32[i] = buf.f32[i + 1] = on ? static_cast<float>(0.5 * std::sin(phase)) : 0.0f;
          phase = std::fmod(phase + 2 * std::numbers::pi * 1000 / 48000, 2 * std::numbers::pi);
        }
      },
      [](const platform::StreamError&) {});
  Onset monitor, capture;
  const platform::StreamConfig in_config{48000, 2, platform::SampleFormat::F32};
  auto monitor_stream = (*phone)->build_input_stream(in_config, std::ref(monitor),
                                                     [](const platform::StreamError&) {}, {});
  auto mic_stream = (*mic)->build_input_stream(in_config, std::ref(capture),
                                               [](const platform::StreamError&) {}, {});
  if (!out || !monitor_stream || !mic_stream) return state.SkipWithError("streams failed");
  (void)(*out)->play();
  (void)(*monitor_stream)->play();
  (void)(*mic_stream)->play();
  std::this_thread::sleep_for(500ms);

  double added = 0, onset = 0;
  int64_t counted = 0;
  for (auto _ : state) {
    tone = false;
    std::this_thread::sleep_for(300ms);
    written = 0;
    monitor.at = 0;
    capture.at = 0;
    monitor.armed = capture.armed = true;
    tone = true;
    const auto deadline = Clock::now() + 3s;
    while ((monitor.at == 0 || capture.at == 0) && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    monitor.armed = capture.armed = false;
    if (monitor.at == 0 || capture.at == 0 || written == 0) continue;
    added += static_cast<double>(capture.at - monitor.at) / 1e6;
    onset += static_cast<double>(capture.at - written) / 1e6;
    ++counted;
  }
  if (counted > 0) {
    state.counters["cable_added_ms"] = added / static_cast<double>(counted);
    state.counters["mic_onset_ms"] = onset / static_cast<double>(counted);
  }
  state.counters["sink_configured_ms"] = sink_configured_ms(daemon);
}
BENCHMARK(BM_CableOnset)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
