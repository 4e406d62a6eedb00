// Drawing the tray icon: 64 samples a pixel, redone on every refresh, tone or theme change.
// Target: the 32 px icon in under 1 ms.
#include <benchmark/benchmark.h>

#include "shell/tray_icon.hpp"

namespace tolvera {
namespace {

void BM_DrawTrayIcon(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(draw_tray_icon(TrayTone::On, false, size));
}
BENCHMARK(BM_DrawTrayIcon)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvera
