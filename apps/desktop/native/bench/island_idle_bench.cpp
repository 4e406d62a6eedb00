// The whole program at rest, as a signed-in user leaves it: the island idle, nothing
// translating. What the program and its web processes cost together (target: under 1 % of one
// core), and which process and thread takes it, so a page that keeps working while nothing is
// shown can be found.
//
// The rig is the real-program tests' own (private X server, session bus, sound server, the
// backend test server). TOLVERA_TEST_BINARY_DIR must name the build folder.
// ISLAND_IDLE_SECONDS sets the idle window (default 30; quote the figure over 60);
// ISLAND_IDLE_SETTLE the seconds left to the pages after sign-in before it (default 65: the
// hidden sign-in window counts down to "send again" for 60 s after the code went out).
// The breakdown (every process's busiest threads) is printed to standard error. The web
// processes are started in window order: the island first, then the hidden windows (settings,
// sign-in, agenda, rooms) once it has loaded, the captions window last.
//
// Figures (8 shared cores under load 20-45, settled, over 30-60 s): with every page polling,
// 8.7-9.2 % (the program 3.7, the island 1.8, the hidden settings 1.1 with its device reads,
// the captions window 1.0 with its click-through tick over nothing, the hidden rooms page 0.4
// with the engine poll, the network process 0.5); with the polls resting, 4.3-6.5 %: the
// program 2.5-3.5 (the 25 ms click-through loop and its main-thread passes), the island
// 1.3-1.7 (its 80 ms click-through tick), every other web process about 0.1, the network
// process 0.2-0.6. In the first minute after start every web process also spends 0.5-1 % on
// the engine's own memory housekeeping, which then subsides.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/host_rig.hpp"

namespace {

using namespace tolvera;
using namespace tolvera::host;

struct Task {
  int process = 0;
  std::string process_name;
  std::string name;
  double ns = 0;
};

std::string first_line(const fs::path& p) {
  std::string line;
  std::getline(std::ifstream(p), line);
  return line;
}

int parent_of(int pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

// Every thread of `root` and of the processes below it, with its time on a CPU so far
// (schedstat's first field), keyed by thread id.
std::map<int, Task> tree_tasks(int root) {
  std::map<int, Task> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    bool below = false;
    for (int p = pid, steps = 0; p > 1 && steps < 64 && !below; ++steps, p = parent_of(p))
      below = p == root;
    if (!below) continue;
    const std::string comm = first_line(entry.path() / "comm");
    for (const auto& task : fs::directory_iterator(entry.path() / "task", ec)) {
      Task t{pid, comm, first_line(task.path() / "comm"), 0};
      std::ifstream(task.path() / "schedstat") >> t.ns;
      out[std::stoi(task.path().filename().string())] = t;
    }
  }
  return out;
}

void BM_SignedInIslandIdle(benchmark::State& state) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) return state.SkipWithError(why.c_str());
  auto env_seconds = [](const char* name, int fallback) {
    const char* text = std::getenv(name);
    return std::chrono::seconds(text ? std::atoi(text) : fallback);
  };
  const auto idle = env_seconds("ISLAND_IDLE_SECONDS", 30);
  std::string backend;
  if (std::string why = rig.launch(backend); !why.empty()) return state.SkipWithError(why.c_str());
  if (std::string why = rig.sign_in(kEmail); !why.empty()) return state.SkipWithError(why.c_str());
  auto island = rig.shown(Shown::Island);
  std::optional<platform::Pixels> shot;
  if (!island || !wait_for([&] { return (shot = rig.capture(*island)) && idle_island(*shot); }))
    return state.SkipWithError("the island never showed idle");
  std::this_thread::sleep_for(env_seconds("ISLAND_IDLE_SETTLE", 65));

  std::map<int, double> used;  // thread id -> percent of one core
  double total = 0;
  std::map<int, Task> after;
  for (auto _ : state) {
    const auto before = tree_tasks(rig.app_pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(idle);
    after = tree_tasks(rig.app_pid());
    const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    for (const auto& [tid, task] : after) {
      auto b = before.find(tid);
      used[tid] = 100.0 * (task.ns - (b == before.end() ? 0 : b->second.ns)) / wall_ns;
      total += used[tid];
    }
    state.SetIterationTime(wall_ns / 1e9);
  }
  std::map<int, double> by_process;
  for (const auto& [tid, pct] : used) by_process[after[tid].process] += pct;
  for (const auto& [pid, pct] : by_process) {
    std::fprintf(stderr, "%6d %-20s %6.2f %%\n", pid, after[pid].process_name.c_str(), pct);
    std::vector<std::pair<double, int>> threads;
    for (const auto& [tid, p] : used)
      if (after[tid].process == pid && p >= 0.05) threads.emplace_back(p, tid);
    std::sort(threads.rbegin(), threads.rend());
    for (const auto& [p, tid] : threads)
      std::fprintf(stderr, "         %-18s %6.2f %%\n", after[tid].name.c_str(), p);
  }
  state.counters["tree_core_pct"] = total;
  state.counters["program_core_pct"] = by_process[rig.app_pid()];
  state.counters["web_processes_core_pct"] = total - by_process[rig.app_pid()];
}
BENCHMARK(BM_SignedInIslandIdle)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
