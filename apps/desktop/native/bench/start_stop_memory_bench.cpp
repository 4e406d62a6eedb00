// The real program's resident memory over many translation runs started and stopped from the
// tray, as a user toggles it through a day: START_STOP_RUNS runs (default 200), each reaching
// the translation peer and saying goodbye. Target: under 8 kB more per run (the least-squares
// slope of the resident memory after each run, the first 10 runs left out as warm-up); the
// "kib_per_run" counter. Each run's figure goes to standard error.
//
// Figures (release build, load 30-60): with the C allocator's default arenas 155 kB a run over
// 80 runs, growing in steps of about 3.3 MB as the runs' new threads filled fresh arenas; with
// the allocator held to two arenas 9.6 kB a run over 200 runs (flat after about 80); to one
// arena 0.7 kB a run over 200 runs (set from outside) and 1.0 kB (the program's own setting).
//
// The rig is the real-program tests' own (private X server, session bus with the tray panel,
// sound server, backend and translation test servers):
//   TOLVERA_TEST_BINARY_DIR=build build/apps/desktop/native/bench/start_stop_memory_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "shell/host_rig.hpp"
#include "shell/tray_panel.hpp"

namespace {

using namespace tolvera;
using namespace tolvera::host;

constexpr size_t kWarmUp = 10;

long resident_kib(int pid) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Least-squares slope of `y` over its index.
double slope(const std::vector<double>& y) {
  const double n = static_cast<double>(y.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    const double x = static_cast<double>(i);
    sx += x;
    sy += y[i];
    sxx += x * x;
    sxy += x * y[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// The tray's translate entry once it offers to start (`on`) or to stop; -1 until it does.
int toggle_entry(TrayPanel& panel, bool on) {
  return on ? panel.entry({"Traduzir", "Vozovidev", "Translate"})
            : panel.entry({"Parar tradução", "Stop translation"});
}

// Clicks the entry once it offers `on`: the tray follows a start or stop a moment later.
bool click_toggle(TrayPanel& panel, bool on) {
  int entry = -1;
  return wait_for([&] { return (entry = toggle_entry(panel, on)) >= 0; }) && panel.click(entry);
}

// One run from the tray: on, the peer's hello, a moment of speech, off, the goodbye answered
// and the connection closed. Empty when it went so, else what did not.
std::string one_run(HostRig& rig, TrayPanel& panel) {
  const size_t index = rig.server().connection_count();
  if (!click_toggle(panel, true)) return "no translate entry to click";
  auto conn = rig.server().wait_connection(index, kLimit);
  if (!conn || !conn->wait_hello(kLimit)) return "the run never reached the peer";
  std::this_thread::sleep_for(300ms);
  if (!click_toggle(panel, false)) return "no stop entry to click";
  for (auto end = Clock::now() + kLimit; Clock::now() < end;) {
    auto m = conn->next(1s);
    if (!m) continue;
    if (m->kind == test::PeerMessage::Kind::Closed) return "";
    if (m->kind == test::PeerMessage::Kind::Text &&
        nlohmann::json::parse(m->data, nullptr, false).value("type", "") == "bye")
      conn->send_text(R"({"type":"bye"})");
  }
  return "the run did not end";
}

void BM_StartStopRunsResidentMemory(benchmark::State& state) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) return state.SkipWithError(why.c_str());
  TrayPanel panel(rig.bus_address());
  std::string backend;
  if (!panel.ok()) return state.SkipWithError("no tray panel");
  if (std::string why = rig.launch(backend); !why.empty()) return state.SkipWithError(why.c_str());
  if (std::string why = rig.sign_in(kEmail); !why.empty()) return state.SkipWithError(why.c_str());
  (void)rig.stop_app();
  rig.write_settings([](Settings& s) { s.token = "tok-memory"; });
  rig.set_app_env("VQ_SERVER_URL", rig.server().url());
  rig.set_app_env("VQ_FORCE_ENV", "1");
  // START_STOP_APP_ENV="NAME=value": one more variable for the program, to compare allocators.
  if (const char* extra = std::getenv("START_STOP_APP_ENV")) {
    const std::string text = extra;
    if (const size_t eq = text.find('='); eq != std::string::npos)
      rig.set_app_env(text.substr(0, eq), text.substr(eq + 1));
  }
  rig.start_app(backend);
  if (!wait_for([&] { return toggle_entry(panel, true) >= 0 && rig.shown(Shown::Island); }))
    return state.SkipWithError("the tray's translate entry never showed");
  const char* runs_text = std::getenv("START_STOP_RUNS");
  const size_t runs = runs_text ? std::strtoul(runs_text, nullptr, 10) : 200;
  std::vector<double> after_warm_up;
  for (auto _ : state) {
    for (size_t i = 0; i < runs; ++i) {
      if (std::string problem = one_run(rig, panel); !problem.empty())
        return state.SkipWithError((problem + "\n" + rig.what_happened()).c_str());
      // The stop's last steps (the final phase, the tray) settle.
      std::this_thread::sleep_for(200ms);
      const long kib = resident_kib(rig.app_pid());
      std::fprintf(stderr, "run %3zu: %ld KiB\n", i + 1, kib);
      if (i >= kWarmUp) after_warm_up.push_back(static_cast<double>(kib));
    }
  }
  if (after_warm_up.size() >= 2) state.counters["kib_per_run"] = slope(after_warm_up);
}
BENCHMARK(BM_StartStopRunsResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
