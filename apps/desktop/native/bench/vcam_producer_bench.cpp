// The camera producer's tick on one core. Targets: one full tick from a 1080p webcam picture
// (composition, preview, overlay, NV12 ring write) <= 12 ms, and nothing allocated per tick
// once the buffers have their sizes (the "allocs" counter; the webcam picture itself is the
// capture thread's). BM_ProducerRealTime runs the real thread for VCAM_BENCH_SECONDS (default
// 60) at 30 ticks a second from a fake 1080p webcam into the ring and reports the ticks that
// missed their deadline.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "alloc_counter/alloc_counter.hpp"
#include "engine/vcam/compose.hpp"
#include "engine/vcam/producer.hpp"
#include "engine/vcam/ring.hpp"
#include "engine/vcam/sink.hpp"
#include "platform/console.hpp"
#include "platform/ipc.hpp"
#include "platform_fake/fake_camera.hpp"
#include "platform_fake/manual_clock.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;

VcamFrame pattern(uint32_t w, uint32_t h) {
  VcamFrame f = vcam_frame_blank(w, h);
  for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(i * 7 + i / 4093);
  return f;
}

void private_ipc_names() {
  setenv("TOLVERA_IPC_PREFIX", ("bench" + std::to_string(platform::process_id()) + ".").c_str(), 1);
}

// Two language pills, as the island draws them.
std::shared_ptr<const Overlay> pills() {
  auto overlay = std::make_shared<Overlay>();
  overlay->width = 310;
  overlay->height = 44;
  overlay->rgba.resize(size_t{310} * 44 * 4);
  for (size_t i = 0; i < overlay->rgba.size(); i += 4) {
    overlay->rgba[i] = 255;
    overlay->rgba[i + 3] = (i / 4) % 310 < 150 ? 200 : (i / 4) % 310 < 160 ? 0 : 230;
  }
  return overlay;
}

// Composition, preview (refreshed every tick, its worst case), overlay and the ring write, as
// the producer runs them, with a new 1080p picture each tick.
void producer_tick(benchmark::State& state, uint32_t delay_ms) {
  private_ipc_names();
  auto clock = std::make_shared<platform::fake::ManualClock>();
  VcamShared shared;
  shared.delay_target_ms = delay_ms;
  shared.overlay.with([](auto& slot) { slot = pills(); });
  CompositionState composition(clock->now());
  WebcamCapture camera{std::make_shared<WebcamShared>(), NamedThread{}};
  // A consumer's ring is mapped, so the output writes it without looking for one each second.
  auto consumer = platform::shared_memory_create(ring::kGlobalName, ring::kMappingSize, false);
  if (!consumer || !ring_header_init((*consumer)->data())) {
    state.SkipWithError("no ring");
    return;
  }
  RingOutput ring(clock);
  VcamFrame picture = pattern(1920, 1080);
  VcamFrame frame;
  VcamFrame handoff;
  auto tick = [&] {
    clock->advance(100ms);
    ComposeClock at{platform::unix_time_ms(*clock), clock->now(), 0};
    bool live = compose_frame(composition, shared, EffectiveSource::Webcam, &camera, at, frame);
    compose_refresh_preview(composition, shared, live ? &frame : nullptr, at.now);
    if (live) compose_draw_overlay(shared, frame);
    // The copy the hand-off to the output thread makes, then that thread's ring write.
    handoff.bytes.assign(frame.bytes.begin(), frame.bytes.end());
    handoff.width = frame.width;
    handoff.height = frame.height;
    benchmark::DoNotOptimize(ring.push(handoff, live));
  };
  auto feed = [&] { camera.shared->latest.with([&](auto& slot) { slot = picture; }); };
  // Warm-up: buffers, scaling taps and the history reach their sizes.
  for (int i = 0; i < 70; ++i) {
    feed();
    tick();
  }
  test::CountAllocations counting;
  size_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    feed();
    size_t before = test::allocation_count();
    state.ResumeTiming();
    tick();
    allocations += test::allocation_count() - before;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations) /
                                                static_cast<double>(state.iterations()));
}

void BM_ProducerTick1080p(benchmark::State& state) {
  producer_tick(state, 0);
}
// With an output delay: the history copy and the delayed picture's scale on top.
void BM_ProducerTick1080pDelayed(benchmark::State& state) {
  producer_tick(state, 1000);
}

class RingCameraSystem final : public CameraSystem {
 public:
  CameraSupport support_status() override { return {true, true, false, Backend::Mf}; }
  std::optional<CameraInstall> install_record() override {
    return CameraInstall{"/nonexistent", "system", 1, Backend::Mf};
  }
  bool webcam_privacy_denied() override { return false; }
  uint8_t install_camera() override { return kCameraInstallOk; }
  std::expected<std::unique_ptr<VcamOutput>, std::string> open_system_output(
      const CameraInstall&) override {
    return std::unexpected(std::string("none"));
  }
};

// A 1080p webcam at 30 frames a second (raw RGB, decoded on the capture thread).
std::shared_ptr<platform::fake::FakeCameraCapture> webcam_1080p() {
  auto layer = std::make_shared<platform::fake::FakeCameraCapture>();
  layer->set_devices(std::vector<platform::CameraInfo>{{0, "Bench Cam"}});
  layer->set_opener([](const platform::CameraId&, const platform::CameraFormatRequest&) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t{1920} * 1080 * 3, 90);
    auto read = [bytes]() -> std::expected<platform::CameraFrame, std::string> {
      std::this_thread::sleep_for(33ms);
      return platform::CameraFrame{"RAWRGB", 1920, 1080, *bytes};
    };
    return std::expected<std::unique_ptr<platform::CameraDevice>, std::string>(
        std::make_unique<platform::fake::FakeCameraDevice>(
            platform::CameraFormat{"RAWRGB", 1920, 1080, 30}, read));
  });
  return layer;
}

void BM_ProducerRealTime(benchmark::State& state) {
  private_ipc_names();
  const char* configured = std::getenv("VCAM_BENCH_SECONDS");
  double seconds = configured != nullptr ? std::atof(configured) : 60.0;
  for (auto _ : state) {
    ProducerDeps deps;
    deps.shared = std::make_shared<VcamShared>();
    deps.shared->prefs.with([](Prefs& p) { p.enabled = true; });
    deps.shared->overlay.with([](auto& slot) { slot = pills(); });
    deps.system = std::make_shared<RingCameraSystem>();
    deps.webcams = webcam_1080p();
    deps.clock = platform::make_system_clock();
    VcamProducer producer(std::move(deps));
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t ticks = 0;
    while (std::chrono::steady_clock::now() < end && producer.step()) ++ticks;
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["deadline_misses"] = static_cast<double>(producer.deadline_misses());
    state.counters["dropped"] = static_cast<double>(producer.frames_dropped());
  }
}

BENCHMARK(BM_ProducerTick1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProducerTick1080pDelayed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProducerRealTime)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace tolvera
