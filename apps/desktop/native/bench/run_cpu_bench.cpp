// What a whole translation run costs in CPU: the run in-process as the application starts it
// (dispatcher, audio supervisor, sessions) on a private PulseAudio daemon, against the test
// translation server on 127.0.0.1, streaming for `seconds` with nothing said. Reported as
// CPU per second of audio (cpu_percent: % of one core) of the product's threads; the test
// server's thread ("test-peer") is counted apart (peer_percent), the sound server not at all.
// Each thread's share goes to standard error, by name and thread id (each sound stream has a
// main-loop thread of its own, all of one name).
// Arguments: in (0: "out" only; 1: "out" and "in"), seconds.
//
// Figures (8 shared cores, 20 s, each beside the previous build in the same minutes, load
// 12-38): "out" 4.2-5.3 %, "out" and "in" 6.3-7.4 % (7.7-8.2 % before). The call capture's
// stream on the default output's monitor takes 0.95-1.0 % at 97-109 wakes a second; it took
// 1.95-2.2 % at 450-640, one wake for each piece the sink renders and posts to its monitor
// (here the rig's 10 ms loopback sets the pieces), until its loop was paced to one batch per
// 10 ms block. The busiest thread is now the microphone's processing, 2.0-2.5 % (its
// canceller and suppressor alone 2.0 % in capture_chain_bench); the two playback streams
// take 0.4-0.55 % each at about 90 wakes a second, the host's device queries (the
// supervisor's pass, twice a second) about 90.
//   run_cpu_bench --benchmark_filter='RunCpu/in:1'
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/translation_run.hpp"

namespace {

using namespace tolvera;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double process_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

struct ThreadCpu {
  std::string name;
  double seconds = 0.0;
  double switches = 0.0;  // context switches, each a wake-up or a preemption
};

double context_switches(const std::filesystem::path& task) {
  std::ifstream file(task / "status");
  double n = 0.0;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") ||
        line.starts_with("nonvoluntary_ctxt_switches:"))
      n += std::stod(line.substr(line.find(':') + 1));
  }
  return n;
}

// Every live thread's CPU time so far, by thread id.
std::map<int, ThreadCpu> threads_cpu() {
  std::map<int, ThreadCpu> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream file(entry.path() / "stat");
    std::string line;
    if (!std::getline(file, line)) continue;
    // The name is in parentheses and may hold spaces; the fields after it are fixed.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[std::stoi(entry.path().filename().string())] = {line.substr(open + 1, close - open - 1),
                                                        (utime + stime) / tick,
                                                        context_switches(entry.path())};
  }
  return out;
}

void BM_RunCpu(benchmark::State& state) {
  const bool in = state.range(0) != 0;
  const auto window = std::chrono::seconds(state.range(1));
  Settings settings;
  settings.translateOut = true;
  settings.translateIn = in;
  std::optional<test::TranslationRun> run;
  run.emplace(settings);
  if (!run->error().empty()) return state.SkipWithError(run->error().c_str());
  if (auto started = run->command("start_translation"); !started)
    return state.SkipWithError("start_translation failed");
  for (size_t i = 0; i < (in ? 2u : 1u); ++i) {
    auto conn = run->server().wait_connection(i, 30s);
    if (!conn || !conn->wait_hello(30s)) return state.SkipWithError("a session did not connect");
  }
  // The start's own work (devices opened, sessions greeted) settles before the window.
  std::this_thread::sleep_for(2s);
  double cpu = 0.0, peer = 0.0, audio = 0.0;
  std::map<std::string, std::pair<double, double>> by_name;  // CPU seconds, switches
  for (auto _ : state) {
    const auto threads_before = threads_cpu();
    const double before = process_cpu_s();
    const auto started = Clock::now();
    std::this_thread::sleep_for(window);
    const double total = process_cpu_s() - before;
    const auto threads_after = threads_cpu();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    double peer_here = 0.0;
    for (const auto& [tid, t] : threads_after) {
      auto it = threads_before.find(tid);
      const bool old = it != threads_before.end();
      const double used = t.seconds - (old ? it->second.seconds : 0.0);
      auto& share = by_name[t.name + "/" + std::to_string(tid)];
      share.first += used;
      share.second += t.switches - (old ? it->second.switches : 0.0);
      if (t.name == "test-peer") peer_here += used;
    }
    cpu += total - peer_here;
    peer += peer_here;
    audio += seconds;
    state.SetIterationTime(seconds);
  }
  for (const auto& [name, used] : by_name)
    std::fprintf(stderr, "  %-20s %6.2f %%  %7.0f switches/s\n", name.c_str(),
                 used.first / audio * 100.0, used.second / audio);
  state.counters["cpu_ms_per_audio_s"] = cpu / audio * 1e3;
  state.counters["cpu_percent"] = cpu / audio * 100.0;
  state.counters["peer_percent"] = peer / audio * 100.0;
  (void)run->stop();
}
BENCHMARK(BM_RunCpu)
    ->ArgNames({"in", "seconds"})
    ->Args({0, 20})
    ->Args({1, 20})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
