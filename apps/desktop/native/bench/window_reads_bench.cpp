// What one pass of the island loops costs the main thread in reads from the X server, with
// the island and the captions window shown on a private Xvfb: the reads call by call (each
// waits for its own answer, the frame several times) against one glance that sends every
// request before it waits for the first reply. The X server runs beside the bench, so a round
// trip here is the floor of what it costs on a desktop under load.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "main_thread.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"
#include "webview_host.hpp"

namespace {

using namespace tolvera;
using namespace tolvera::platform;
using namespace std::chrono_literals;

// GTK starts once per process: one desktop for every benchmark here.
struct Desk {
  test::Xvfb xvfb;
  test::TempDir dir;
  std::unique_ptr<linux_backend::WindowHost> host;
  std::string error;

  Desk() {
    if (!xvfb.ok()) {
      error = "no private X server: " + xvfb.error();
      return;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) {
      error = "GTK did not start";
      return;
    }
    linux_backend::mark_main_thread();
    AppContext context;
    context.identifier = "com.tolvera.bench";
    linux_backend::HostHooks hooks;
    hooks.post = [](std::function<void()>) { return false; };
    auto created = linux_backend::WindowHost::create(context, std::move(hooks));
    if (!created) {
      error = created.error();
      return;
    }
    host = std::move(*created);
    for (const char* label : {"main", "captions"}) {
      WindowConfig config;
      config.label = label;
      config.url = "index.html";
      config.width = 300;
      config.height = 120;
      config.decorations = false;
      (void)host->create_window(config);
    }
    (void)host->set_position("captions", {200, 400});
    // Until both are mapped where they were put.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      auto at = host->inner_position("captions");
      if (at && *at == PhysicalPosition{200, 400}) return;
      std::this_thread::sleep_for(5ms);
    }
    error = "the windows were not placed";
  }
};

Desk& desk() {
  static Desk d;
  return d;
}

// The "bar-hit" pass's reads as they were: per window, the pointer, the client origin, the
// scale.
void BM_HitPassReads_CallByCall(benchmark::State& state) {
  Desk& d = desk();
  if (!d.host) return state.SkipWithError(d.error.c_str());
  for (auto _ : state) {
    for (const char* label : {"captions", "main"}) {
      benchmark::DoNotOptimize(d.host->visible(label));
      benchmark::DoNotOptimize(d.host->cursor_position());
      benchmark::DoNotOptimize(d.host->inner_position(label));
      benchmark::DoNotOptimize(d.host->scale_factor(label));
    }
  }
}
BENCHMARK(BM_HitPassReads_CallByCall)->Unit(benchmark::kMicrosecond);

void BM_HitPassReads_Glance(benchmark::State& state) {
  Desk& d = desk();
  if (!d.host) return state.SkipWithError(d.error.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(d.host->glance({"captions", "main"}, true));
}
BENCHMARK(BM_HitPassReads_Glance)->Unit(benchmark::kMicrosecond);

// The dock step's reads of a shown window and of the island as they were: frame position and
// size, client origin, states.
void BM_DockReads_CallByCall(benchmark::State& state) {
  Desk& d = desk();
  if (!d.host) return state.SkipWithError(d.error.c_str());
  for (auto _ : state) {
    for (const char* label : {"captions", "main"}) {
      benchmark::DoNotOptimize(d.host->visible(label));
      benchmark::DoNotOptimize(d.host->outer_position(label));
      benchmark::DoNotOptimize(d.host->outer_size(label));
      benchmark::DoNotOptimize(d.host->inner_position(label));
      benchmark::DoNotOptimize(d.host->flags(label));
    }
  }
}
BENCHMARK(BM_DockReads_CallByCall)->Unit(benchmark::kMicrosecond);

void BM_DockReads_Glance(benchmark::State& state) {
  Desk& d = desk();
  if (!d.host) return state.SkipWithError(d.error.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(d.host->glance({"captions", "main"}, false));
}
BENCHMARK(BM_DockReads_Glance)->Unit(benchmark::kMicrosecond);

}  // namespace
