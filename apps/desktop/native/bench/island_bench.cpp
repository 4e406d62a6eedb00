// The real executable on a private Xvfb: how long a start takes until its first window is
// mapped (target: the island within 500 ms; a fresh profile has no session, so the first
// window is the sign-in one, shown once its page has loaded), and what the island's two loops
// cost while the program sits idle ("bar-hit" every 25 ms while anything moves, "vq-dock" every
// 250 ms; target: under 1 % of one core together; at rest each posts a main-thread pass only
// when a window, the pointer or the page's rectangles changed, or once a second). The loops'
// window calls run on the main thread, so its share is reported too; it also holds everything
// else the idle program does, so it is an upper bound. `xmessage` is timed the same way in the
// same run, as the yardstick for the start, with the floor under the program's own start: a
// bare GTK window, one in a program linked with the web engine, one holding a web view.
//
// Figures (8 shared cores, load 3-4, 3 starts each): xmessage 43 ms; a bare GTK window 137 ms;
// linked with the engine 323 ms; holding a web view 448 ms; the program 509-532 ms. Loading
// the engine's libraries and starting it take most of the program's start.
// BM_StartAgainstXmessage times the program and xmessage in turns, as ratios. At load 28-40,
// 5-7 rounds, medians: with the sign-in window mapped only once its page had loaded and told
// its phase, first window 3.3-4.2 s, 15-18.5x xmessage; mapped in its page's loading look
// before any web view (the engine's context made with the first view), 2.1-2.4 s, 5.5-12x,
// the page in it at 3.0-3.4 s. What was left before the map: loading the ~200 libraries the
// engine links (0.7 s under strace) and GDK's GL probe at display opening (0.5 s, llvmpipe
// without a GPU; GDK_GL=disable skips it, but then the engine gives up accelerated drawing).
// So the file started is now a launcher linked with libc and libxcb only: it maps the look
// with xcb and execs the program, which takes the window's place once its own is up. At load
// 4-5, 7-9 rounds, medians, the program started directly (before) against the launcher
// (after): first window 243-260 ms, 5.9-8.4x xmessage, against 4.1-5.5 ms, 0.15-0.16x
// (xmessage 25-41 ms); the page in it 390-409 ms both ways (page_ratio 9.7-15.3). At load 22:
// 564 ms, 11.6x before; 4.8 ms, 0.14x after.
//
// A thread of the bench's own that only sleeps 25 ms at a time is measured over the same
// window ("wake_floor"): what waking 40 times a second costs on this machine, the least a
// 25 ms loop can cost whatever its passes do.
//
// TOLVERA_TEST_BINARY_DIR must name the build folder. ISLAND_IDLE_SECONDS sets the idle
// window (default 10; the figure to quote is taken over 60).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace tolvera;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A private profile: nothing of the user's is read or written.
test::ExecOptions bench_profile(const std::filesystem::path& home, const std::string& display) {
  test::ExecOptions options = test::private_profile(home.string(), display);
  options.env["TOLVERA_LOG"] = "warn";
  return options;
}

// Watches the server for a viewable top-level window whose _NET_WM_PID is `pid`.
class MapWatch {
 public:
  explicit MapWatch(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    auto* reply =
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, 11, "_NET_WM_PID"), nullptr);
    pid_atom_ = reply ? reply->atom : 0;
    std::free(reply);
  }
  ~MapWatch() { xcb_disconnect(conn_); }

  // `pid` 0: any client's window (a client that does not name its process). `page_only`: not
  // a stand-in drawn before the page (role "loading").
  bool mapped_by(uint32_t pid, bool page_only = false) {
    auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
    if (!tree) return false;
    bool found = false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i)
      found = viewable(children[i]) && (pid == 0 || owner(children[i]) == pid) &&
              !(page_only && role(children[i]) == "loading");
    std::free(tree);
    return found;
  }

 private:
  bool viewable(xcb_window_t window) {
    auto* attrs =
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr);
    const bool yes = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
    return yes;
  }
  uint32_t owner(xcb_window_t window) {
    auto* prop = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    uint32_t pid = 0;
    if (prop && xcb_get_property_value_length(prop) == 4)
      pid = *static_cast<const uint32_t*>(xcb_get_property_value(prop));
    std::free(prop);
    return pid;
  }

  std::string role(xcb_window_t window) {
    if (role_atom_ == 0) {
      auto* reply =
          xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, 14, "WM_WINDOW_ROLE"), nullptr);
      role_atom_ = reply ? reply->atom : 0;
      std::free(reply);
    }
    auto* prop = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, role_atom_, XCB_ATOM_STRING, 0, 64), nullptr);
    std::string out;
    if (prop)
      out.assign(static_cast<const char*>(xcb_get_property_value(prop)),
                 xcb_get_property_value_length(prop));
    std::free(prop);
    return out;
  }

  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_atom_t pid_atom_ = 0;
  xcb_atom_t role_atom_ = 0;
};

// Starts `program` on a private server `state.iterations()` times and times each start until
// its first window is viewable. `own_pid`: the window must name the started process.
void time_first_window(benchmark::State& state, const std::string& program,
                       const std::vector<std::string>& args, bool own_pid) {
  test::Xvfb xvfb;
  if (!xvfb.ok()) return state.SkipWithError(("no private X server: " + xvfb.error()).c_str());
  MapWatch watch(xvfb.display());
  for (auto _ : state) {
    test::TempDir home;
    const auto start = Clock::now();
    const int pid = test::start_program(program, args, bench_profile(home.path(), xvfb.display()));
    bool mapped = false;
    while (!mapped && Clock::now() - start < 90s) {
      mapped = watch.mapped_by(own_pid ? static_cast<uint32_t>(pid) : 0);
      if (!mapped) std::this_thread::sleep_for(1ms);
    }
    const auto took = Clock::now() - start;
    test::stop_program(pid, SIGKILL);
    if (!mapped) return state.SkipWithError("no window was mapped within 90 s");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

void BM_StartToFirstWindow(benchmark::State& state) {
  time_first_window(state, test::product_executable(), {}, true);
}
BENCHMARK(BM_StartToFirstWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Built beside the bench.
std::string probe(const char* name) {
  return (std::filesystem::path(test::product_executable()).parent_path() / "bench" / name)
      .string();
}

void BM_GtkWindowToFirstWindow(benchmark::State& state) {
  time_first_window(state, probe("first_window_probe"), {}, true);
}
BENCHMARK(BM_GtkWindowToFirstWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GtkWindowWithEngineToFirstWindow(benchmark::State& state) {
  time_first_window(state, probe("first_window_probe_web"), {}, true);
}
BENCHMARK(BM_GtkWindowWithEngineToFirstWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_WebViewWindowToFirstWindow(benchmark::State& state) {
  time_first_window(state, probe("first_window_probe_web"), {"--view"}, true);
}
BENCHMARK(BM_WebViewWindowToFirstWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The yardstick on the same machine at the same moment: the smallest X program there is.
void BM_XmessageToFirstWindow(benchmark::State& state) {
  if (!std::filesystem::exists("/usr/bin/xmessage"))
    return state.SkipWithError("xmessage is not installed");
  time_first_window(state, "/usr/bin/xmessage", {"-timeout", "60", "start"}, false);
}
BENCHMARK(BM_XmessageToFirstWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The program's start against the yardstick's, one after the other in each round so both meet
// the same load (the machine is shared; a figure alone means little): the median time to its
// first window ("first_ms": the sign-in window's loading look, mapped by the launcher before
// the program loads), to the window holding its page ("page_ms"), and xmessage's; the ratios are
// the figures to quote (goal: first_ratio at most 3). START_ROUNDS sets the rounds (default 5).
void BM_StartAgainstXmessage(benchmark::State& state) {
  if (!std::filesystem::exists("/usr/bin/xmessage"))
    return state.SkipWithError("xmessage is not installed");
  test::Xvfb xvfb;
  if (!xvfb.ok()) return state.SkipWithError(("no private X server: " + xvfb.error()).c_str());
  MapWatch watch(xvfb.display());
  const char* rounds_text = std::getenv("START_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 5;
  std::vector<double> first, page, anchor;
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      test::TempDir home;
      auto start = Clock::now();
      const int pid = test::start_program(test::product_executable(), {},
                                          bench_profile(home.path(), xvfb.display()));
      std::optional<double> first_at, page_at;
      while (!page_at && Clock::now() - start < 90s) {
        if (!first_at && watch.mapped_by(static_cast<uint32_t>(pid))) first_at = ms_since(start);
        if (first_at && watch.mapped_by(static_cast<uint32_t>(pid), true))
          page_at = ms_since(start);
        if (!page_at) std::this_thread::sleep_for(1ms);
      }
      test::stop_program(pid, SIGKILL);
      if (!page_at) return state.SkipWithError("no page window was mapped within 90 s");
      first.push_back(*first_at);
      page.push_back(*page_at);
      // The anchor's window is any viewable one: wait for the program's to be gone.
      const auto clear_by = Clock::now() + 10s;
      while (watch.mapped_by(0) && Clock::now() < clear_by) std::this_thread::sleep_for(1ms);
      start = Clock::now();
      const int anchor_pid = test::start_program("/usr/bin/xmessage", {"-timeout", "60", "start"},
                                                 bench_profile(home.path(), xvfb.display()));
      bool mapped = false;
      while (!mapped && Clock::now() - start < 90s) {
        mapped = watch.mapped_by(0);
        if (!mapped) std::this_thread::sleep_for(1ms);
      }
      anchor.push_back(ms_since(start));
      test::stop_program(anchor_pid, SIGKILL);
      while (watch.mapped_by(0)) std::this_thread::sleep_for(1ms);
    }
    state.SetIterationTime(1);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  state.counters["first_ms"] = median(first);
  state.counters["page_ms"] = median(page);
  state.counters["xmessage_ms"] = median(anchor);
  state.counters["first_ratio"] = median(first) / median(anchor);
  state.counters["page_ratio"] = median(page) / median(anchor);
}
BENCHMARK(BM_StartAgainstXmessage)->UseManualTime()->Iterations(1);

// CPU time each named thread of `pid` has used so far, in nanoseconds (schedstat's first
// field: time on a CPU).
std::map<std::string, double> thread_cpu_ns(int pid) {
  std::map<std::string, double> out;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    double ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    if (std::filesystem::path(task.path()).filename() == std::to_string(pid)) name = "main";
    out[name] += ns;
  }
  return out;
}

// Sleeps 25 ms at a time until destroyed; its CPU time so far.
class WakeFloor {
 public:
  WakeFloor()
      : thread_([this] {
          tid_.store(static_cast<long>(syscall(SYS_gettid)));
          while (!stop_.load()) std::this_thread::sleep_for(25ms);
        }) {
    while (tid_.load() == 0) std::this_thread::sleep_for(1ms);
  }
  ~WakeFloor() {
    stop_.store(true);
    thread_.join();
  }
  double cpu_ns() const {
    double ns = 0;
    std::ifstream(schedstat_path(tid_.load())) >> ns;
    return ns;
  }

 private:
  static std::string schedstat_path(long tid) {
    return std::string("/proc/self/task/").append(std::to_string(tid)).append("/schedstat");
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> tid_{0};
  std::thread thread_;
};

void BM_IslandLoopsIdle(benchmark::State& state) {
  test::Xvfb xvfb;
  if (!xvfb.ok()) return state.SkipWithError(("no private X server: " + xvfb.error()).c_str());
  const char* seconds_text = std::getenv("ISLAND_IDLE_SECONDS");
  const auto idle = std::chrono::seconds(seconds_text ? std::atoi(seconds_text) : 10);
  test::TempDir home;
  const int pid = test::start_program(test::product_executable(), {},
                                      bench_profile(home.path(), xvfb.display()));
  // Past the start-up and the pages' first loads.
  const auto ready_by = Clock::now() + 90s;
  while (Clock::now() < ready_by && !thread_cpu_ns(pid).contains("bar-hit"))
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(5s);
  std::map<std::string, double> used;
  WakeFloor floor;
  for (auto _ : state) {
    const double floor_before = floor.cpu_ns();
    const auto before = thread_cpu_ns(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(idle);
    const auto after = thread_cpu_ns(pid);
    const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    for (const char* name : {"bar-hit", "vq-dock", "main"}) {
      if (!after.contains(name)) continue;
      const double b = before.contains(name) ? before.at(name) : 0;
      used[name] = 100.0 * (after.at(name) - b) / wall_ns;
    }
    used["wake_floor"] = 100.0 * (floor.cpu_ns() - floor_before) / wall_ns;
    state.SetIterationTime(wall_ns / 1e9);
  }
  test::stop_program(pid, SIGKILL);
  if (!used.contains("bar-hit")) return state.SkipWithError("\"bar-hit\" never started");
  state.counters["bar_hit_core_pct"] = used["bar-hit"];
  state.counters["dock_core_pct"] = used["vq-dock"];
  state.counters["main_core_pct"] = used["main"];
  state.counters["wake_floor_core_pct"] = used["wake_floor"];
}
BENCHMARK(BM_IslandLoopsIdle)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
