// The real program ended in the middle of a translation with the server's events flowing, many
// times over: EXIT_BENCH_SIGNALS ends by a signal (SIGTERM and SIGINT in turn, default 50) and
// EXIT_BENCH_QUITS by the tray's quit item (default 50), each after 50-800 ms of events. Target:
// every end orderly (exit code 0, no fatal record or sanitizer report, the session closed with
// 1000, no socket or lock file left): the "failed" counter stays 0. Each failure is printed to
// standard error. Run it on the instrumented build to catch memory faults on the way out:
//   TOLVERA_TEST_BINARY_DIR=build-asan build-asan/apps/desktop/native/bench/exit_bench
// (with the ASAN_OPTIONS the test command uses). The rig is the real-program tests' own.
//
// Figures (release build, 8 shared cores under load 30-60, 50 signals + 50 tray quits): before
// the exit joined its threads, ends crashed in the event writer of a runtime worker (the first
// SIGBUS/SIGSEGV within five ends). With it: 100 ends, exit code 0 every time, no fatal record,
// socket and lock file always removed; 98 sessions closed with 1000 after their goodbye, 2
// (tray quits) without one, where the run's start was still under way past the exit's wait.
// Since the exit cancels a start that waits for its audio thread (30 + 30 ends, load ~30):
// every end orderly, every session closed after its goodbye.
// The test command runs five such ends (ExitHost), the X server's end among them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "shell/exit_rig.hpp"

namespace {

using namespace tolvera;
using namespace tolvera::host;

int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : fallback;
}

void BM_EndsDuringARunWithEventsFlowing(benchmark::State& state) {
  ExitRig exits;
  if (std::string why = exits.prepare(); !why.empty()) return state.SkipWithError(why.c_str());
  const int signals = env_count("EXIT_BENCH_SIGNALS", 50);
  const int quits = env_count("EXIT_BENCH_QUITS", 50);
  std::mt19937 random(std::random_device{}());
  std::map<std::string, int> failed;
  int ends = 0;
  for (auto _ : state) {
    for (int i = 0; i < signals + quits; ++i) {
      // Signals and quits interleaved, so both meet the same machine state.
      const bool quit = i % 2 == 1 ? i / 2 < quits : i / 2 >= signals;
      const Ending how = quit               ? Ending::TrayQuit
                         : (i / 2) % 2 == 0 ? Ending::Terminate
                                            : Ending::Interrupt;
      const auto flowing = flowing_time(random);
      const std::string problem = exits.end_run(how, flowing);
      ++ends;
      std::fprintf(stderr, "%3d %-9s after %3lld ms: %s\n", i + 1,
                   std::string(ending_name(how)).c_str(), static_cast<long long>(flowing.count()),
                   problem.empty() ? "orderly" : problem.c_str());
      if (!problem.empty()) ++failed[std::string(ending_name(how))];
    }
  }
  int total = 0;
  for (const auto& [how, n] : failed) {
    state.counters["failed_" + how] = n;
    total += n;
  }
  state.counters["ends"] = ends;
  state.counters["failed"] = total;
}
BENCHMARK(BM_EndsDuringARunWithEventsFlowing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
