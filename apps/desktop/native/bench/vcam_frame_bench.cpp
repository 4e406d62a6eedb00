// The camera's per-frame work on one core, each beside libyuv's (or TurboJPEG's) own call for
// the same job, measured in the same run. Targets: scale 1920x1080 -> 1280x720 <= 5 ms,
// NV12 of 1280x720 <= 2 ms, BGR24 <= 1.5 ms, JPEG decode within 20 % of a bare TurboJPEG call,
// a ring write that allocates nothing per frame (the "allocs" counter), and a JPEG declaring a
// huge size refused in well under a millisecond.

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <string>

#include "alloc_counter/alloc_counter.hpp"
#include "engine/vcam/frame.hpp"
#include "engine/vcam/sink.hpp"
#include "platform/console.hpp"

namespace tolvera {
namespace {

VcamFrame pattern(uint32_t w, uint32_t h) {
  VcamFrame f = vcam_frame_blank(w, h);
  for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(i * 7 + i / 4093);
  return f;
}

std::vector<uint8_t> jpeg_of(const VcamFrame& f) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, f.bytes.data(), static_cast<int>(f.width), 0, static_cast<int>(f.height),
              TJPF_BGRA, &out, &size, TJSAMP_420, 85, 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

void BM_ScaleCover1080pTo720p(benchmark::State& state) {
  VcamFrame src = pattern(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(frame_scale_cover(src, 1280, 720));
}
void BM_LibyuvARGBScale1080pTo720p(benchmark::State& state) {
  VcamFrame src = pattern(1920, 1080);
  for (auto _ : state) {
    std::vector<uint8_t> out(1280 * 720 * 4);
    libyuv::ARGBScale(src.bytes.data(), 1920 * 4, 1920, 1080, out.data(), 1280 * 4, 1280, 720,
                      libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_BgraToNv12_720p(benchmark::State& state) {
  VcamFrame src = pattern(1280, 720);
  for (auto _ : state) benchmark::DoNotOptimize(bgra_to_nv12(src));
}
void BM_LibyuvARGBToNV12_720p(benchmark::State& state) {
  VcamFrame src = pattern(1280, 720);
  for (auto _ : state) {
    std::vector<uint8_t> out(1280 * 720 * 3 / 2);
    libyuv::ARGBToNV12(src.bytes.data(), 1280 * 4, out.data(), 1280, out.data() + 1280 * 720, 1280,
                       1280, 720);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_BgraToBgr24_720p(benchmark::State& state) {
  VcamFrame src = pattern(1280, 720);
  for (auto _ : state) benchmark::DoNotOptimize(bgra_to_bgr24(src));
}
void BM_LibyuvARGBToRGB24_720p(benchmark::State& state) {
  VcamFrame src = pattern(1280, 720);
  for (auto _ : state) {
    std::vector<uint8_t> out(1280 * 720 * 3);
    libyuv::ARGBToRGB24(src.bytes.data(), 1280 * 4, out.data(), 1280 * 3, 1280, 720);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_JpegDecode720p(benchmark::State& state) {
  auto jpeg = jpeg_of(pattern(1280, 720));
  for (auto _ : state)
    benchmark::DoNotOptimize(jpeg_decode_frame(jpeg, kCanvasWidth, kCanvasHeight));
}
void BM_TurboJpegDecode720p(benchmark::State& state) {
  auto jpeg = jpeg_of(pattern(1280, 720));
  for (auto _ : state) {
    tjhandle handle = tjInitDecompress();
    std::vector<uint8_t> out(1280 * 720 * 4);
    tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), 1280, 0, 720, TJPF_BGRA, 0);
    tjDestroy(handle);
    benchmark::DoNotOptimize(out.data());
  }
}
// A small image whose header declares a huge size (`w` x `h`), its data cut short: refused
// from the header, or decoded at 1/8 and stopped at the first decoder warning.
void BM_JpegHostileHeader(benchmark::State& state) {
  auto jpeg = jpeg_of(pattern(16, 16));
  auto w = static_cast<uint16_t>(state.range(0));
  auto h = static_cast<uint16_t>(state.range(1));
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(h);
      jpeg[i + 7] = static_cast<uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(w);
      break;
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(jpeg_decode_frame(jpeg, kCanvasWidth, kCanvasHeight));
  }
}
void BM_RingWrite720p(benchmark::State& state) {
  setenv("TOLVERA_IPC_PREFIX", ("bench" + std::to_string(platform::process_id()) + ".").c_str(), 1);
  RingOutput out(platform::make_system_clock());
  VcamFrame canvas = pattern(1280, 720);
  (void)out.push(canvas, true);
  test::CountAllocations counting;
  test::reset_allocation_count();
  for (auto _ : state) benchmark::DoNotOptimize(out.push(canvas, true));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(test::allocation_count()) /
                                                static_cast<double>(state.iterations()));
}

BENCHMARK(BM_ScaleCover1080pTo720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvARGBScale1080pTo720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToNv12_720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvARGBToNV12_720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToBgr24_720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvARGBToRGB24_720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecode720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpegDecode720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegHostileHeader)
    ->Args({16384, 16384})
    ->Args({10240, 5760})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingWrite720p)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvera
