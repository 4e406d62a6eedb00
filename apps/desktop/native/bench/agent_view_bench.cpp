// The agent view's picture work on a 1920×1080 frame: the resize against a plain
// triangle-filter reference, and capture (a fake screen's copy) + resize + encode whole.
// Target: the whole step under 30 ms.
#include <benchmark/benchmark.h>

#include <random>

#include "engine/agent_view.hpp"
#include "platform_fake/fake_screen.hpp"
#include "support/resize_reference.hpp"

namespace tolvera {
namespace {

// A desktop-like frame: flat panels, gradients and some noise (text-like detail).
platform::Pixels frame() {
  platform::Pixels p = platform::fake::solid_pixels(1920, 1080, 0xF0, 0xF0, 0xF0);
  std::mt19937 rng(1);
  for (uint32_t y = 0; y < 1080; ++y)
    for (uint32_t x = 0; x < 1920; ++x) {
      uint8_t* px = &p.bgrx[(size_t{y} * 1920 + x) * 4];
      if (x < 300) {
        px[0] = px[1] = px[2] = static_cast<uint8_t>(40 + y / 20);
      } else if (y > 900 && (rng() & 3) == 0) {
        px[0] = px[1] = px[2] = static_cast<uint8_t>(rng());
      }
    }
  return p;
}

std::vector<uint8_t> rgb_of(const platform::Pixels& p) {
  std::vector<uint8_t> rgb(size_t{p.width} * p.height * 3);
  for (size_t i = 0; i < size_t{p.width} * p.height; ++i) {
    rgb[i * 3] = p.bgrx[i * 4 + 2];
    rgb[i * 3 + 1] = p.bgrx[i * 4 + 1];
    rgb[i * 3 + 2] = p.bgrx[i * 4];
  }
  return rgb;
}

void BM_Resize(benchmark::State& state) {
  const auto rgb = rgb_of(frame());
  for (auto _ : state)
    benchmark::DoNotOptimize(resize_rgb_triangle(rgb.data(), 1920, 1080, 640, 360));
}
BENCHMARK(BM_Resize)->Unit(benchmark::kMillisecond);

void BM_ResizeReference(benchmark::State& state) {
  const auto rgb = rgb_of(frame());
  for (auto _ : state)
    benchmark::DoNotOptimize(test::reference_resize_rgb(rgb.data(), 1920, 1080, 640, 360));
}
BENCHMARK(BM_ResizeReference)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const auto pixels = frame();
  for (auto _ : state) benchmark::DoNotOptimize(encode_snapshot(pixels, SnapshotSource::Window));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_CaptureResizeEncode(benchmark::State& state) {
  platform::fake::FakeScreen screen;
  screen.add_monitor({1, {0, 0, 1920, 1080}, true}, frame());
  for (auto _ : state) {
    auto image = agent_view_capture(screen, "");
    if (!image) state.SkipWithError(image.error().c_str());
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_CaptureResizeEncode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvera
