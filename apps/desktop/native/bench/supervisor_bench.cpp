// One pass of the audio supervisor with every device open and nothing to change: the work
// "vq-audio" does every 500 ms (without the silent-microphone scan, which probes inputs).

#include <benchmark/benchmark.h>

#include "engine/supervisor/audio_supervisor.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"
#include "platform_fake/processes.hpp"

namespace tolvera {
namespace {

using platform::AudioDirection;

void BM_SupervisorPass(benchmark::State& state) {
  platform::fake::FakeAudioHost host;
  for (auto [id, name] : {std::pair{"a", "Microphone"}, std::pair{"b", "USB Mic"}})
    host.add_endpoint(AudioDirection::Input, {.id = id, .name = name});
  for (auto [id, name] :
       {std::pair{"spk", "Speakers"}, std::pair{"cable", "CABLE Input (VB-Audio Virtual Cable)"}})
    host.add_endpoint(AudioDirection::Output, {.id = id, .name = name});
  host.set_default(AudioDirection::Input, "a");
  host.set_default(AudioDirection::Output, "spk");
  DeviceMemory memory;
  platform::fake::ManualClock clock;
  platform::fake::FakeProcesses processes;
  auto [events, events_rx] = engine_event_channel();
  auto [frames, frames_rx] = frame_channel_new();
  auto meters = capture_meters_new();

  AudioThreadCtx ctx(events);
  ctx.settings.cableDevice = "";
  ctx.micHandle = CaptureHandle{frames, capture_flags_new(false, false, 0), meters, nullptr, {}};
  ctx.outQueue = playback_queue_new();
  ctx.outGains = output_gains_new(true, 1.0f, 1.0f);
  ctx.phones.inQueue = playback_queue_new();
  ctx.phones.echoRef = echo_ref_ring_new();
  ctx.status = std::make_shared<RunDiagnostics>();
  AudioWiring wiring(std::move(ctx), SupervisorEnv{.audio = {host, memory},
                                                   .clock = clock,
                                                   .processes = processes,
                                                   .callOpener = no_call_capture_opener(),
                                                   .processing = webrtc_processing(),
                                                   .probe = {},
                                                   .remakeCable = {}});
  if (auto r = wiring.start(); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  for (auto _ : state) {
    meters->totalSamples += 8000;
    meters->nonSilentSamples += 8000;
    wiring.pass();
  }
  while (events_rx.try_recv()) {
  }
}
BENCHMARK(BM_SupervisorPass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvera
