// The whole program as a signed-in user leaves it: the island idle, nothing translating
// (target: under 1 % of one core for the island); the island while a translation runs and
// captions arrive 3 times a second, beside a bare web view replacing a line as often (target:
// the web content process within 1.5 times the bare one's); and a run with no captions
// ("quiet", target: the web content process under 1 % of a core). What the program and
// its web processes cost, which process and thread takes it and each process's resident memory
// before and after, so a page that keeps working while nothing is shown, or that grows, can be
// found.
//
// The rig is the real-program tests' own (private X server, session bus, sound server, the
// backend and translation test servers), one per process: run one benchmark at a time
// (--benchmark_filter=Idle, =Captions/island/, =Captions/below/ or =Captions/quiet/).
// TOLVERA_TEST_BINARY_DIR must name the build folder. ISLAND_IDLE_SECONDS sets the idle window
// (default 30; quote the figure over 60); ISLAND_CAPTIONS_SECONDS the captions window (default 60);
// ISLAND_IDLE_SETTLE the seconds left to the pages after sign-in before either (default 65: the
// hidden sign-in window counts down to "send again" for 60 s after the code went out). The
// breakdown (every process's busiest threads) is printed to standard error, the processes in the
// order they started: the program, the network process, then the web processes in window order: the
// island first, then the hidden windows (settings, sign-in, agenda, rooms) once it has loaded, the
// captions window last.
//
// Figures (8 shared cores under load 20-45, settled, over 30-60 s): with every page polling,
// 8.7-9.2 % (the program 3.7, the island 1.8, the hidden settings 1.1 with its device reads,
// the captions window 1.0 with its click-through tick over nothing, the hidden rooms page 0.4
// with the engine poll, the network process 0.5); with the polls resting, 4.3-6.5 %: the
// program 2.5-3.5 (the 25 ms click-through loop and its main-thread passes), the island
// 1.3-1.7 (its 80 ms click-through tick), every other web process about 0.1, the network
// process 0.2-0.6. At load 1-6, with a pass posted only when the windows, the pointer or the
// page's rectangles moved: 2.1 % (the program 0.7, its "bar-hit" 0.4 and main thread 0.2; the
// island 0.8; the network process 0.2; each hidden page 0.05-0.09). With the click-through
// loop sleeping until something moves, the docking loop stepping only when a window moved and
// the page's tick resting once its rectangles stand still: 1.5 % (the program 0.4, its
// "bar-hit" 0.16, "vq-dock" 0.07, main thread 0.09; the island 0.45, half of it the JavaScript
// allocator's scavenger thread). In the first minute after
// start every web process also spends 0.5-1 % on the engine's own memory housekeeping, which
// then subsides.
// Captions (no GPU, load 1-5, 30-60 s), the island alone ("island") and with the captions
// window ("below"): with software GL painting through a rasterizer thread per core, 36 and
// 55-59 % of a core for the shared web process, a third of it those threads waking and joining
// for every draw; software GL drawing in the thread that asks, 25-27 and 41-42 %; the pages
// also painted on the CPU, 17-21 and 32 % (its main thread, both pages' script, style, layout
// and painting, 9-12 %; the captions window's compositing 12 %), not kept then, as the real
// program's tests raced more often with it; kept now (below), the host tests passing run after
// run in random order. Painting the island's blurred shadow through software GL
// alone cost 6 % of a core. The program 11-15 %, most of it the run's audio. Resident memory
// grew 6 MB a minute while every event was a new script; with events as arguments of one
// function, 3-4 MB a minute over 30 min in the web process, while its JavaScript heap after
// each full collection stays at 9.5 MB and the page's own heap at 3-4 MB in the page benchmark.
// Captions three times a second beside the bare web view ("island", load 5-15, 60 s): the web
// content process at 17.4 % of a core against the bare one's 1.85 % (9.4 times) while every page
// read the state every 300 ms and software GL painted the layers, compiling shaders over and over
// (43 % of its painting thread in LLVM); with the state pushed 12.9 % (7.1 times); painted on the
// CPU 6.3-7.4 % (3.5-3.8 times) and 120 MB less resident, of which the island's shadow about 0.9;
// with the captions window too ("below") 8.4 % (4.6 times). A run without captions ("quiet"): 5.9 %
// polling, 2.3 % pushed, 1.4-1.6 % painted on the CPU, 1.2 % without the 5 s fallback read
// (which brings new seconds sent and renders the island again); the rest mostly the island's
// usage timer drawing its second.
// Memory (PSS, load 7-12, the minimal page beside it): idle, the program's tree 312 MB (the
// program 47, the network process 44, the one web process 229 with six pages, three of them
// never shown) against the minimal page's 110 (2.8x); with a view made only for a page asked
// for, no page cache and the engine painting in the page's thread, 250-270 against 100-112
// (2.4-2.5x; the web process 174-184).
// What stays: the web process's 110-120 MB over the minimal page's, for the island and the hidden
// sign-in page (it owns the session, so it keeps running): their documents, layers and the
// engine's caches (a page's JavaScript heap is 5-11 MB); and the network process's 42 MB
// against 14 (its main heap after the pages' TLS requests). With captions at 3 a second
// ("island"), the web processes held 255-260 MB and grew 1.3 MB a minute over 6 min; after,
// 190 MB at the start, 1.5 MB a minute over 20 min (the minimal page 0.26), the growth in the
// engine's own heaps (its allocator's small maps, the main thread's C heap), not in script.
// The island page alone in a bare web view, fed the same events from inside the page with no
// host at all, grows too (1-2.5 MB a minute of anonymous memory, even with the same text each
// time; 3 MB with its window resized 3 times a second as well; idle, or resized without
// events, flat), while the minimal page's one-line caption does not: the growth is the
// engine's with this page's updates, not the bridge's delivery or replies.
// The growth was the flag images: the live line's row was mounted for each line and gone at its
// sentence, laying out a new flag image every time, and the engine kept memory for every new
// image it painted (an SVG or a PNG alike; flags kept from being drawn, none). Fed 30 captions
// a second the island page alone grew 7-9 MB a minute of anonymous memory, much the same with the
// web views' cache model for browsing, accelerated compositing, nearest-pixel image scaling or
// the engine's damage and image-decoding features turned off, twice as fast on the system
// allocator, about half with a low memory-pressure limit; without the flags or the live row,
// under 1. With the row kept mounted, resting unseen between lines: 0.6. In the program with 3 a
// second over 20 min (load 4-37, both at the same moment): the web process 1.14 MB a minute
// (0.88 anonymous) before, 0.36 (0.12) after, the minimal page 0.61 (0.17) and 0.55 (0.16).
// The opened island still mounts a row with its flag for each new pair (30 a second: 7.7 MB a
// minute, 22.9 before).
// Without accelerated compositing (WEBKIT_DISABLE_COMPOSITING_MODE=1) the idle tree held 158 MB
// (the web process 76) and the web process took 19.7 % of a core with captions against 45 %,
// the bare page growing as before. Kept where there is no GPU (the views' acceleration policy
// set to never; load 5-12, settled 20 s, captions over 30 s): idle, the tree 288 MB against the
// minimal page's 157 (1.84x; the web process 176) before, 196 against 148 (1.33x; the web
// process 99) after; captions ("island"), the web process at 9.3 % of a core (3.8 times the
// bare one's) and 290 MB resident before, 8.3 % (3.4 times) and 225 MB after. The pages then
// drew sooner against their session: the rooms window took a Return before its session was
// known and joined without asking the room's venue, which it now waits for.
// Idle again (load 4-52, three runs each): the tree 158-167 MB against the minimal page's
// 104-127 (1.32-1.51x), the network process 42-44 MB (its C heap 28 MB, 18 of it holes left by
// parsing the certificate store, which a trim hands back); with the network process trimming
// past 13 MB of its own, 148-150 against 110-112 (1.34-1.35x), the network process 27-31 MB.
// What varies most is the web process: 56-74 MB anonymous, depending on whether its script heap
// has been collected since the pages' start; the minimal page's stays at 52 (15 of it its
// compositing surface).
// What the island's captions cost ("island", load 13-45, settled 20 s, 60 s): the web process at
// 7.4-9.4 % of a core, 2.8-3.1 times the bare page's 2.6-3.0; 2.9 % (1.0 times) with the pill's
// captions left out, so all of the rest is drawing them. Neither the island's shadow, the
// hidden pages' stores nor the level wave moved it. The flags, vector images the engine renders
// again at every paint of their row, took about 2 % (with plain boxes instead: 1.9 times); the
// box changing size with every line about 1 % (2.5 times when held). Both done: 6.4 % against
// 8.8 % in the same moments, 2.35 against 3.1 times. With TOLVERA_SHOTS set, the windows'
// pictures at the end are kept (island-captions.ppm, below-captions.ppm).
// Compositing is back where there is no GPU: drawn without it, a transparent window's repaints
// were laid one over another and its translucent pixels grew opaque. With it and all of the
// above (load 2-28, 60 s): captions ("island") 7.1-7.3 % of a core against the bare page's
// 2.8-3.0 (2.4-2.5 times), "below" 10.3 % against 2.7 (3.8 times); no captions 1.5 %; idle,
// the tree 270 MB against the minimal page's 156 (1.73x).
// Idle (load 1-3, settled 60 s): the tree 1.79-1.87x the minimal page, the web process 112-115 MB
// anonymous against its 52; the hidden sign-in page's compositor held 18 MB of it (its thread's
// C heap for the software GL surfaces, 14 MB). Drawn without compositing, as its page is opaque
// throughout: 93-97 MB anonymous, 1.60-1.69x (1.69 against 1.87 in the same moments). Tried
// beside it, not kept: the sign-in page's view destroyed once hidden, 96 against 93 MB (what the
// page freed stays with the allocators); a memory limit for the web process (100 MB, a release
// every 30 s) 88 against 97 MB, but its releases cost the captions' drawing (the web process
// at 7.3 % of a core against 5.9 in the same moments); no optimizing script compiler, within
// the runs' spread.
// Where the quiet run's web process goes (60 s after 30 s settled, variants run side by side,
// load 2-11): 1.14-1.53 % of a core, its main thread 0.55-0.77, the script allocator's scavenger
// thread 0.21-0.30 (it wakes ten times a second, with or without the timer), the compositor
// thread 0.19-0.24. The page asks for nothing but the usage timer's second, the 5 s fallback read,
// the cable's 10 s poll and its session's timers; no state is pushed while nothing a page shows
// moves, and the hidden sign-in page runs nothing. Most of what moves is the frame the timer's
// second draws: its digits left unwritten (the clock still ticking), 0.74 against 1.26; no clock
// at all, 0.76: the tick and the page's script for it (the click-through look included) cost
// nothing measurable, the frame about half a point, the compositor's share with it. The fallback
// read 0.08 (1.10 without it against 1.18; it brings new seconds sent, and the island rendered
// again after some reads). Without either, 0.55-0.60. The live-update socket reconnecting
// against the test backend (the real one keeps it open) and the cable's poll moved nothing.
// Tried and left: the digits in a layer of their own (1.45, the compositor 0.40); sparing the
// click-through look at each tick (1.31-1.35 against 1.16-1.25: the resting look then wakes
// between frames); the island without its shadow (1.12-1.14 against 1.17-1.26, noise). The
// engine's compositing damage feature ("UseDamagingInformationForCompositing"): 1.17-1.25
// against 1.40-1.53 in the same minute at load 10, the compositor 0.07 against 0.24.
// It leaves stale pixels on a transparent window, though: the island's outline lost its right
// and lower edges in the window's pixels while captions flowed, so it stays off.
// Captions ("island", 3 a second, 30-40 s, load 1-4): the web process 2.2-2.7x the bare page,
// its main thread 3.0-3.9 % against the bare page's 0.7-0.8. With the pill's rows replaced by
// fixed text, the main thread 1.4 % (0.9x); by the two lines' plain text, 2.2 % (1.8x); rows
// without flags, bubbles and line clamp, 3.1 %; without the line clamp alone 3.4, without
// flags 3.7, the caption box contained ("contain: content") 3.1, the island's content on a
// layer of its own 3.3, the wave's transition gone 3.9, the busy cursor's ":has()" rules gone
// 3.0. No one part: what costs is the engine laying out and painting the rows' elements at
// each line, a few ms each time against a bare page's one.
// The captions window drawn by the program instead of a page (Pango and Cairo, no web view;
// "below", load 0.5-5, 60 s, two runs): the web content process 2.49-2.60 % of a core against
// the bare page's 2.49-2.54 (1.00-1.02 times; 4.2-4.4 times with the page); the program's main
// thread, which composes and paints the board, 0.89-0.92 % against 0.72 with the captions in
// the island, so counted whole with the web process still 1.4 times the bare page. The island
// itself ("island") unchanged at 2.3 times: its pill's captions are still the page's.
// The pill's captions drawn by the program too, over the island's page, in a box the page keeps
// for them ("island", load 0.5-7, 60 s): the web content process 2.34-2.53 % against the bare
// page's 2.28-2.34 (1.03-1.08 times; 2.34 times before), the program's main thread 0.87-0.93.
// With the run's timer drawn the same way, the page makes no frame while nothing else moves:
// no captions ("quiet") 0.95 % against 1.18 in the same hour, the compositor thread gone from
// the list; what is left is the page's main thread (0.50) and the script allocator's
// scavenger (0.32).
// Idle memory (load 0.2-2, settled 65 s): the tree 243-245 MB against the minimal page's 161
// (1.51-1.52x): the program 70 (the minimal page's 50), the network process 37 (20), the web
// process 142 (95). What the minimal page never pays: the network process's C heap holds 13 MB
// of the machine's certificate store parsed for the pages' TLS requests (the probe makes none),
// and the web process runs two pages (the hidden sign-in page runs at every start). Scripts
// stopped at the baseline compiler (no optimizing tiers): the web process 135 against 142, the
// quiet run's web process unchanged (1.07 % against 1.07 in the same hour); kept. Without any
// script compiler: 125, but the pages' collections then run often (the quiet run at 1.4-1.8 %
// against 1.07), so not kept. With the program no longer exporting its symbols to the libraries
// (GModule's link flag): the program 68 against 70. Both: the tree 230.5 against 158 (1.46x).
// Tried and not kept: one or two allocator arenas in the engine's processes, a 100 MB limit for
// the web process (2.6 MB less), software GL interpreting its shaders (three times the memory).
// Drawn without compositing (WEBKIT_DISABLE_DMABUF_RENDERER=1) the tree held 1.28x (the web
// process 117 MB, its software GL unused), but the engine's non-composited path lays each
// repaint over the last in the program's copy of the page (its bitmap paint ignores the copy
// operator), so a translucent page's pixels grow opaque and what moves leaves its old pixels
// behind: the island, translucent, composites.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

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

// Field `n` of the process's stat line (counted from 1 as proc(5) does, n > 2: after the
// name, which may hold spaces); 0 when the process is gone.
unsigned long long stat_field(int pid, int n) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < n && rest >> field; ++i) {
  }
  unsigned long long value = 0;
  rest >> value;
  return value;
}

int parent_of(int pid) {
  return static_cast<int>(stat_field(pid, 4));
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

std::chrono::seconds env_seconds(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return std::chrono::seconds(text ? std::atoi(text) : fallback);
}

// Resident memory in KiB, 0 when gone.
long resident_kib(int pid) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Ticks since boot at which the process started: the web processes start in window order.
unsigned long long started_at(int pid) {
  return stat_field(pid, 22);
}

// What one tree of processes took over the window, percent of one core per thread.
struct TreeUse {
  std::map<int, double> used;  // thread id -> percent of one core
  std::map<int, Task> after;
  std::map<int, long> rss_before;
  double total = 0;

  double process(int pid) const {
    double sum = 0;
    for (const auto& [tid, pct] : used)
      if (after.at(tid).process == pid) sum += pct;
    return sum;
  }
  // The web engine's content processes ("WebKitWebProcess", cut to 15 characters by comm).
  double web_content() const {
    double sum = 0;
    for (const auto& [tid, pct] : used)
      if (after.at(tid).process_name.starts_with("WebKitWebProces")) sum += pct;
    return sum;
  }
};

// Every process's total and busiest threads to standard error with its resident memory before
// and after, the processes in the order they started.
void print_tree(const char* title, const TreeUse& tree) {
  std::fprintf(stderr, "%s\n", title);
  std::map<int, double> by_process;
  for (const auto& [tid, pct] : tree.used) by_process[tree.after.at(tid).process] += pct;
  std::vector<std::pair<unsigned long long, int>> order;
  for (const auto& [pid, pct] : by_process) order.emplace_back(started_at(pid), pid);
  std::sort(order.begin(), order.end());
  for (const auto& [ticks, pid] : order) {
    const auto before = tree.rss_before.find(pid);
    std::fprintf(stderr, "%6d %-20s %6.2f %%  resident %ld -> %ld KiB\n", pid,
                 tree.after.at(pid).process_name.c_str(), by_process[pid],
                 before == tree.rss_before.end() ? 0L : before->second, resident_kib(pid));
    std::vector<std::pair<double, int>> threads;
    for (const auto& [tid, p] : tree.used)
      if (tree.after.at(tid).process == pid && p >= 0.05) threads.emplace_back(p, tid);
    std::sort(threads.rbegin(), threads.rend());
    for (const auto& [p, tid] : threads)
      std::fprintf(stderr, "         %-18s %6.2f %%\n", tree.after.at(tid).name.c_str(), p);
  }
}

// Each thread's share of one core over `window` for every tree in `roots` at once (the
// program, and an anchor measured in the same moments), the breakdown to standard error, the
// totals as counters. Anchors are counted under "anchor_".
void measure_tree(benchmark::State& state, HostRig& rig, std::chrono::seconds window,
                  int anchor = 0) {
  std::vector<int> roots = {rig.app_pid()};
  if (anchor > 0) roots.push_back(anchor);
  std::vector<TreeUse> trees(roots.size());
  for (auto _ : state) {
    std::vector<std::map<int, Task>> before;
    for (size_t i = 0; i < roots.size(); ++i) {
      before.push_back(tree_tasks(roots[i]));
      for (const auto& [tid, task] : before.back())
        if (tid == task.process) trees[i].rss_before[tid] = resident_kib(tid);
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    for (size_t i = 0; i < roots.size(); ++i) {
      TreeUse& tree = trees[i];
      tree.after = tree_tasks(roots[i]);
      for (const auto& [tid, task] : tree.after) {
        auto b = before[i].find(tid);
        tree.used[tid] = 100.0 * (task.ns - (b == before[i].end() ? 0 : b->second.ns)) / wall_ns;
        tree.total += tree.used[tid];
      }
    }
    state.SetIterationTime(wall_ns / 1e9);
  }
  print_tree("the program:", trees[0]);
  const double program = trees[0].process(rig.app_pid());
  state.counters["tree_core_pct"] = trees[0].total;
  state.counters["program_core_pct"] = program;
  state.counters["web_processes_core_pct"] = trees[0].total - program;
  state.counters["web_content_core_pct"] = trees[0].web_content();
  if (anchor <= 0) return;
  print_tree("the anchor (a bare web view):", trees[1]);
  state.counters["anchor_web_content_core_pct"] = trees[1].web_content();
  if (trees[1].web_content() > 0)
    state.counters["web_content_vs_anchor"] = trees[0].web_content() / trees[1].web_content();
}

// Started and signed in with the island idle; empty when it is, else why not.
std::string signed_in_island(HostRig& rig, std::string& backend) {
  if (std::string why = rig.missing(); !why.empty()) return why;
  if (std::string why = rig.launch(backend); !why.empty()) return why;
  if (std::string why = rig.sign_in(kEmail); !why.empty()) return why;
  auto island = rig.shown(Shown::Island);
  std::optional<platform::Pixels> shot;
  if (!island || !wait_for([&] { return (shot = rig.capture(*island)) && idle_island(*shot); }))
    return "the island never showed idle";
  return "";
}

// The translation server's side of a run: `per_second` caption events a second (none at all
// for 0), a partial and a sentence in turn, as the page benchmark sends them, until it goes out
// of scope.
class CaptionPeer {
 public:
  CaptionPeer(test::PeerConnection& conn, double per_second)
      : thread_([this, &conn, per_second] {
          const auto period = per_second > 0 ? std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(1.0 / per_second))
                                             : Clock::duration(std::chrono::milliseconds(100));
          auto due = Clock::now();
          for (int n = 1; !stop_.load(); ++n) {
            const int seq = (n + 1) / 2;
            const std::string text = "frase número " + std::to_string(seq) +
                                     " dita na chamada, parte " + std::to_string(n);
            nlohmann::json event =
                n % 2 ? nlohmann::json{{"type", "partial"}, {"text", text}}
                      : nlohmann::json{
                            {"type", "sentence"},
                            {"seq", seq},
                            {"src", text},
                            {"dst", "sentence " + std::to_string(seq) + " said on the call"}};
            if (per_second > 0) conn.send_text(event.dump());
            // The microphone's frames are read and dropped, or the server keeps them all.
            while (conn.next(std::chrono::milliseconds(0))) {
            }
            due += period;
            std::this_thread::sleep_until(due);
          }
        }) {}
  ~CaptionPeer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Started and signed in, a run on from the island, the translation server connected; empty
// when all of it holds, else why not.
std::string running_island(HostRig& rig, std::shared_ptr<test::PeerConnection>& conn) {
  std::string backend;
  if (std::string why = signed_in_island(rig, backend); !why.empty()) return why;
  std::this_thread::sleep_for(env_seconds("ISLAND_IDLE_SETTLE", 65));
  auto island = rig.shown(Shown::Island);
  if (!island || !rig.press_power(*island, idle_grey)) return "no power control on the island";
  conn = rig.server().wait_connection(0, std::chrono::seconds(60));
  if (!conn || !conn->wait_hello(std::chrono::seconds(60)))
    return "the run never reached the translation server";
  return "";
}

void BM_SignedInIslandIdle(benchmark::State& state) {
  HostRig rig;
  std::string backend;
  if (std::string why = signed_in_island(rig, backend); !why.empty())
    return state.SkipWithError(why.c_str());
  std::this_thread::sleep_for(env_seconds("ISLAND_IDLE_SETTLE", 65));
  measure_tree(state, rig, env_seconds("ISLAND_IDLE_SECONDS", 30));
}
BENCHMARK(BM_SignedInIslandIdle)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// ---- Memory ----

// The process's proportional share of memory (smaps_rollup) by kind, in KiB: "Pss",
// "Pss_Anon", "Pss_File", "Pss_Shmem", "Rss"; empty when the process is gone.
std::map<std::string, long> rollup(int pid) {
  std::map<std::string, long> out;
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

// `root` and every process below it, in the order they started.
std::vector<int> tree_processes(int root) {
  std::vector<std::pair<unsigned long long, int>> order;
  for (const auto& [tid, task] : tree_tasks(root))
    if (tid == task.process) order.emplace_back(started_at(tid), tid);
  std::sort(order.begin(), order.end());
  std::vector<int> out;
  for (const auto& [ticks, pid] : order) out.push_back(pid);
  return out;
}

bool is_web_process(int pid) {
  return first_line(fs::path("/proc") / std::to_string(pid) / "comm").starts_with("WebKitWebProc");
}

// The tree's summed PSS in MB, each process's split to standard error under `title`.
double tree_pss_mb(int root, const char* title) {
  long total = 0;
  std::fprintf(stderr, "%s\n", title);
  for (int pid : tree_processes(root)) {
    auto r = rollup(pid);
    total += r["Pss"];
    std::fprintf(stderr, "%8d %-16s PSS %7ld KiB (anonymous %7ld, files %6ld, shared %6ld)\n", pid,
                 first_line(fs::path("/proc") / std::to_string(pid) / "comm").c_str(), r["Pss"],
                 r["Pss_Anon"], r["Pss_File"], r["Pss_Shmem"]);
  }
  return total / 1024.0;
}

// The web processes' summed PSS of kind `field` ("Pss", "Pss_Anon") in MB.
double web_pss_mb(int root, const char* field = "Pss") {
  long total = 0;
  for (int pid : tree_processes(root))
    if (is_web_process(pid)) total += rollup(pid)[field];
  return total / 1024.0;
}

// Least-squares slope of (seconds, MB) samples, in MB a minute.
double slope_per_minute(const std::vector<std::pair<double, double>>& samples) {
  double mt = 0, my = 0;
  for (const auto& [t, y] : samples) mt += t, my += y;
  mt /= samples.size();
  my /= samples.size();
  double num = 0, den = 0;
  for (const auto& [t, y] : samples) num += (t - mt) * (y - my), den += (t - mt) * (t - mt);
  return den > 0 ? 60.0 * num / den : 0.0;
}

// The yardstick: a web view with a tiny page (page_probe, built beside the bench) on the rig's
// display, fed `captions_per_second` caption events; stopped with the rig.
class MinimalPage {
 public:
  MinimalPage(const HostRig& rig, double captions_per_second) {
    const auto options = test::private_profile(home_.path().string(), rig.display());
    const fs::path probe =
        fs::path(test::product_executable()).parent_path() / "bench" / "page_probe";
    std::vector<std::string> args;
    if (captions_per_second > 0) args = {"--captions", std::to_string(captions_per_second)};
    pid_ = test::start_program(probe.string(), args, options);
  }
  ~MinimalPage() {
    if (pid_ > 0) (void)test::stop_program(pid_, SIGTERM);
  }
  int pid() const { return pid_; }
  // Whether its page's web process runs.
  bool up() const {
    const auto processes = tree_processes(pid_);
    return std::ranges::any_of(processes, is_web_process);
  }

 private:
  test::TempDir home_;
  int pid_ = -1;
};

// ISLAND_APP_ENV: "NAME=VALUE" pairs (separated by spaces) for the program, to compare the
// web engine's drawing paths or memory settings.
void take_app_env(HostRig& rig) {
  if (const char* pairs = std::getenv("ISLAND_APP_ENV")) {
    std::istringstream words(pairs);
    for (std::string pair; words >> pair;)
      if (const size_t eq = pair.find('='); eq != std::string::npos)
        rig.set_app_env(pair.substr(0, eq), pair.substr(eq + 1));
  }
}

// A translation running from the island while the peer sends caption events, a partial and a
// sentence in turn, ISLAND_CAPTIONS_PER_S of them a second (default 3; "quiet": none at all);
// the program's and each web process's share over ISLAND_CAPTIONS_SECONDS (default 60), with
// their resident memory, beside a bare web view replacing a line as often (the anchor,
// "anchor_web_content_core_pct"; "web_content_vs_anchor" the ratio of the web content
// processes). `mode` is where the captions show: in the island alone (the user's first setting)
// or also in the captions window below it.
void BM_SignedInIslandCaptions(benchmark::State& state, const char* mode, bool quiet) {
  HostRig rig;
  rig.set_caption_mode(mode);
  take_app_env(rig);
  std::shared_ptr<test::PeerConnection> conn;
  if (std::string why = running_island(rig, conn); !why.empty())
    return state.SkipWithError(why.c_str());
  const char* rate_text = std::getenv("ISLAND_CAPTIONS_PER_S");
  const double per_second = quiet ? 0.0 : rate_text ? std::atof(rate_text) : 3.0;
  MinimalPage anchor(rig, per_second);
  CaptionPeer peer(*conn, per_second);
  std::this_thread::sleep_for(std::chrono::seconds(5));  // a captions window opens
  measure_tree(state, rig, env_seconds("ISLAND_CAPTIONS_SECONDS", 60), anchor.pid());
  // With TOLVERA_SHOTS set, what the windows showed at the end, captions flowing.
  if (auto island = rig.shown(Shown::Island)) keep_picture(rig.capture(*island), "island-captions");
  if (auto below = rig.shown(Shown::Captions)) keep_picture(rig.capture(*below), "below-captions");
}
BENCHMARK_CAPTURE(BM_SignedInIslandCaptions, island, "island", false)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SignedInIslandCaptions, below, "below", false)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SignedInIslandCaptions, quiet, "island", true)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The signed-in island at rest and, started at the same moment on the same display, the
// minimal page; both trees' PSS (the program with its network and web processes) after
// ISLAND_IDLE_SETTLE, and their ratio (target: at most 1.3).
void BM_SignedInIslandIdleMemory(benchmark::State& state) {
  HostRig rig;
  take_app_env(rig);
  std::string backend;
  if (std::string why = signed_in_island(rig, backend); !why.empty())
    return state.SkipWithError(why.c_str());
  MinimalPage minimal(rig, 0);
  if (!wait_for([&] { return minimal.up(); }))
    return state.SkipWithError("the minimal page's web process never started");
  std::this_thread::sleep_for(env_seconds("ISLAND_IDLE_SETTLE", 65));
  double program = 0, page = 0;
  for (auto _ : state) {
    program = tree_pss_mb(rig.app_pid(), "the program:");
    page = tree_pss_mb(minimal.pid(), "the minimal page:");
    state.SetIterationTime(1);
  }
  state.counters["program_pss_mb"] = program;
  state.counters["minimal_page_pss_mb"] = page;
  state.counters["pss_ratio"] = page > 0 ? program / page : 0;
}
BENCHMARK(BM_SignedInIslandIdleMemory)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// A run on from the island with 3 captions a second, beside the minimal page handed 3 a
// second: the web processes' PSS sampled every ISLAND_MEMORY_STEP seconds (default 10) over
// ISLAND_MEMORY_SECONDS (default 180; quote the figure over 1200), the slope of each in MB a
// minute by least squares, of all their memory and of their anonymous memory alone (target:
// the program's at most 0.3).
void BM_SignedInIslandCaptionsMemory(benchmark::State& state) {
  HostRig rig;
  rig.set_caption_mode("island");
  std::shared_ptr<test::PeerConnection> conn;
  if (std::string why = running_island(rig, conn); !why.empty())
    return state.SkipWithError(why.c_str());
  CaptionPeer peer(*conn, 3);
  MinimalPage minimal(rig, 3);
  if (!wait_for([&] { return minimal.up(); }))
    return state.SkipWithError("the minimal page's web process never started");
  std::this_thread::sleep_for(std::chrono::seconds(30));  // both pages in and drawing
  const auto step = env_seconds("ISLAND_MEMORY_STEP", 10);
  const auto window = env_seconds("ISLAND_MEMORY_SECONDS", 180);
  // Anonymous memory is what a page keeps; the shared libraries' share moves with whatever
  // else runs on the machine.
  std::vector<std::pair<double, double>> program, page, program_anon, page_anon;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (auto next = start; next <= start + window; next += step) {
      std::this_thread::sleep_until(next);
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      program.emplace_back(t, web_pss_mb(rig.app_pid()));
      page.emplace_back(t, web_pss_mb(minimal.pid()));
      program_anon.emplace_back(t, web_pss_mb(rig.app_pid(), "Pss_Anon"));
      page_anon.emplace_back(t, web_pss_mb(minimal.pid(), "Pss_Anon"));
      std::fprintf(stderr,
                   "%6.0f s  program's web processes %7.1f MB (anonymous %7.1f)  minimal page "
                   "%7.1f MB (anonymous %7.1f)\n",
                   t, program.back().second, program_anon.back().second, page.back().second,
                   page_anon.back().second);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["web_pss_mb"] = program.back().second;
  state.counters["web_slope_mb_min"] = slope_per_minute(program);
  state.counters["web_anon_slope_mb_min"] = slope_per_minute(program_anon);
  state.counters["minimal_page_pss_mb"] = page.back().second;
  state.counters["minimal_slope_mb_min"] = slope_per_minute(page);
  state.counters["minimal_anon_slope_mb_min"] = slope_per_minute(page_anon);
}
BENCHMARK(BM_SignedInIslandCaptionsMemory)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
