// The camera producer's tick on one core. Targets: one full tick from a 1080p webcam picture
// (composition, preview, overlay, NV12 ring write) <= 12 ms, and nothing of its own allocated
// per tick once the buffers have their sizes (the "allocs" counter; libyuv's scaler takes row
// scratch per call). BM_ProducerRealTime runs the real threads for VCAM_BENCH_SECONDS
// (default 60) at 30 ticks a second from a fake 1080p webcam into the ring, then the same
// pixel work as a bare libyuv loop at 30 frames a second for as long, and prints both CPU
// figures (share of one core, the whole process) side by side. Targets: the program within
// 1.2 times the loop's CPU, 30 frames a second and no tick past its deadline, on a loaded
// machine too.

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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
    // The hand-off to the output thread (buffers change places), then that thread's ring write.
    std::swap(handoff, frame);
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

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The producer's pixel work per webcam picture done by libyuv alone, at 30 frames a second:
// the camera read's copy of the raw 1080p picture, raw RGB to B, G, R, A, the bilinear scale
// to 1280 x 720 and NV12 for the ring. Returns the CPU share of one core it took.
double libyuv_anchor_loop(double seconds) {
  std::vector<uint8_t> raw(size_t{1920} * 1080 * 3, 90);
  std::vector<uint8_t> read;
  std::vector<uint8_t> argb(size_t{1920} * 1080 * 4);
  std::vector<uint8_t> canvas(size_t{1280} * 720 * 4);
  std::vector<uint8_t> nv12(size_t{1280} * 720 * 3 / 2);
  auto start = std::chrono::steady_clock::now();
  auto next = start;
  double cpu0 = process_cpu_seconds();
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    read.assign(raw.begin(), raw.end());
    libyuv::RAWToARGB(read.data(), 1920 * 3, argb.data(), 1920 * 4, 1920, 1080);
    libyuv::ARGBScale(argb.data(), 1920 * 4, 1920, 1080, canvas.data(), 1280 * 4, 1280, 720,
                      libyuv::kFilterBilinear);
    libyuv::ARGBToNV12(canvas.data(), 1280 * 4, nv12.data(), 1280, nv12.data() + 1280 * 720, 1280,
                       1280, 720);
    benchmark::DoNotOptimize(nv12.data());
    next += std::chrono::microseconds(33'333);
    std::this_thread::sleep_until(next);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (process_cpu_seconds() - cpu0) / wall;
}

void BM_ProducerRealTime(benchmark::State& state) {
  private_ipc_names();
  const char* configured = std::getenv("VCAM_BENCH_SECONDS");
  double seconds = configured != nullptr ? std::atof(configured) : 60.0;
  for (auto _ : state) {
    double anchor = libyuv_anchor_loop(seconds);
    ProducerDeps deps;
    deps.shared = std::make_shared<VcamShared>();
    deps.shared->prefs.with([](Prefs& p) { p.enabled = true; });
    deps.shared->overlay.with([](auto& slot) { slot = pills(); });
    deps.system = std::make_shared<RingCameraSystem>();
    deps.webcams = webcam_1080p();
    deps.clock = platform::make_system_clock();
    VcamProducer producer(std::move(deps));
    // The first second opens the output and the webcam and brings the buffers to size.
    auto warm = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < warm && producer.step()) {
    }
    uint64_t misses0 = producer.deadline_misses();
    uint64_t dropped0 = producer.frames_dropped();
    auto start = std::chrono::steady_clock::now();
    double cpu0 = process_cpu_seconds();
    uint64_t ticks = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds) &&
           producer.step()) {
      ++ticks;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double program = (process_cpu_seconds() - cpu0) / wall;
    uint64_t misses = producer.deadline_misses() - misses0;
    uint64_t dropped = producer.frames_dropped() - dropped0;
    double fps = static_cast<double>(ticks) / wall;
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["fps"] = fps;
    state.counters["deadline_misses"] = static_cast<double>(misses);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["cpu_program"] = program;
    state.counters["cpu_libyuv"] = anchor;
    state.counters["cpu_ratio"] = program / anchor;
    std::printf(
        "producer: %.1f %% of a core, %.2f frames/s, %llu deadline misses, %llu dropped; "
        "libyuv loop: %.1f %% of a core; ratio %.2f\n",
        100 * program, fps, static_cast<unsigned long long>(misses),
        static_cast<unsigned long long>(dropped), 100 * anchor, program / anchor);
  }
}

BENCHMARK(BM_ProducerTick1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProducerTick1080pDelayed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProducerRealTime)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace tolvera
