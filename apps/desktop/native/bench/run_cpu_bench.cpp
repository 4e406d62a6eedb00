// What a whole translation run costs in CPU: the run in-process as the application starts it
// (dispatcher, audio supervisor, sessions) on a private PulseAudio daemon, against the test
// translation server on 127.0.0.1, streaming for `seconds`. Reported as CPU per second of
// audio (cpu_percent: % of one core) and wakes a second (wakes_per_s: context switches) of the
// product's threads; the test server's thread ("test-peer") is counted apart (peer_percent),
// the sound server not at all. Each thread's share goes to standard error, by name and thread
// id (each sound stream has a main-loop thread of its own, all of one name).
// The anchor, measured right after the run on the same daemon with the same sound: `pacat`
// recording the microphone and playing it into the cable, and for "in" also recording the
// call (the headphones' monitor) and playing it into the cable too (played on the headphones
// it would loop back into its own recording): anchor_percent,
// anchor_wakes_per_s, and ratio = cpu_percent / anchor_percent.
// Arguments: in (0: "out" only; 1: "out" and "in"), speech (1: a speech-like voice plays into
// the microphone the whole time, from a `pacat` of its own counted nowhere; 0: nothing said),
// seconds.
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
//   run_cpu_bench --benchmark_filter='RunCpu/in:1/speech:1'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

extern "C" char** environ;

// A child process, killed and reaped when dropped. `in`/`out`: descriptors for its standard
// input and output (-1: /dev/null).
class Child {
 public:
  Child(std::vector<std::string> args, int in = -1, int out = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
      posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
      posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// CPU seconds and context switches of a whole process, all its threads.
std::pair<double, double> process_usage(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::ifstream file(dir / "stat");
  std::string line;
  if (!std::getline(file, line)) return {0.0, 0.0};
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  double switches = 0.0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir / "task", ec))
    switches += context_switches(task.path());
  return {(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK)), switches};
}

// `seconds` of a voice-like sound at 48 kHz mono: syllables of a few harmonics on a gliding
// pitch, phrases of about 2.5 s with pauses, over a faint noise floor.
std::vector<int16_t> speechlike(double seconds) {
  const auto n = static_cast<size_t>(seconds * 48000);
  std::vector<int16_t> out(n);
  uint32_t noise = 7;
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double inPhrase = std::fmod(t, 3.2);
    const double inSyllable = std::fmod(inPhrase, 0.26);
    const bool voiced = inPhrase < 2.5 && inSyllable < 0.19;
    const double envelope = voiced ? std::sin(std::numbers::pi * inSyllable / 0.19) : 0.0;
    const double f0 = 130.0 + 25.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    phase += 2.0 * std::numbers::pi * f0 / 48000.0;
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) {
      // Weights that peak near 500 Hz and 1.5 kHz, as a vowel's first formants do.
      const double f = f0 * h;
      const double w = std::exp(-std::pow((f - 500.0) / 300.0, 2)) +
                       0.5 * std::exp(-std::pow((f - 1500.0) / 400.0, 2)) + 0.05;
      v += w * std::sin(h * phase);
    }
    noise = noise * 1664525u + 1013904223u;
    const double floor = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 60.0;
    out[i] = static_cast<int16_t>(std::lround(4000.0 * envelope * v + floor));
  }
  return out;
}

// Plays `pcm` (48 kHz mono) once into `sink`.
std::unique_ptr<Child> play_into(const std::filesystem::path& dir, const std::string& sink,
                                 const std::vector<int16_t>& pcm) {
  const auto file = dir / "voice.raw";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()),
             static_cast<std::streamsize>(pcm.size() * sizeof(int16_t)));
  auto player = std::make_unique<Child>(
      std::vector<std::string>{"pacat", "--playback", "--raw", "-d", sink, "--format=s16le",
                               "--rate=48000", "--channels=1", file.string()});
  if (player->pid() <= 0) player.reset();
  return player;
}

// `pacat` recording `source` into a pipe and `pacat` playing the pipe into `sink`, both at
// the microphone's format.
class PacatRelay {
 public:
  PacatRelay(const std::string& source, const std::string& sink) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::vector<std::string> format{"--raw", "--format=s16le", "--rate=48000",
                                          "--channels=1"};
    auto args = [&](std::string mode, std::string device) {
      std::vector<std::string> a{"pacat", std::move(mode), "-d", std::move(device)};
      a.insert(a.end(), format.begin(), format.end());
      return a;
    };
    recorder_.emplace(args("--record", source), -1, fds[1]);
    player_.emplace(args("--playback", sink), fds[0], -1);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool running() const {
    return recorder_ && player_ && recorder_->pid() > 0 && player_->pid() > 0;
  }
  std::vector<pid_t> pids() const { return {recorder_->pid(), player_->pid()}; }

 private:
  std::optional<Child> recorder_;
  std::optional<Child> player_;
};

// CPU seconds and switches of the processes, summed.
std::pair<double, double> usage_of(const std::vector<pid_t>& pids) {
  std::pair<double, double> sum{0.0, 0.0};
  for (pid_t pid : pids) {
    const auto [cpu, switches] = process_usage(pid);
    sum.first += cpu;
    sum.second += switches;
  }
  return sum;
}

void BM_RunCpu(benchmark::State& state) {
  const bool in = state.range(0) != 0;
  const bool speech = state.range(1) != 0;
  const auto window = std::chrono::seconds(state.range(2));
  Settings settings;
  settings.translateOut = true;
  settings.translateIn = in;
  std::optional<test::TranslationRun> run;
  run.emplace(settings);
  if (!run->error().empty()) return state.SkipWithError(run->error().c_str());
  std::unique_ptr<Child> voice;
  if (speech) {
    // Long enough for the run's window, the anchor's and both starts.
    voice = play_into(run->dir(), "feed", speechlike(2.0 * state.range(2) + 60.0));
    if (!voice) return state.SkipWithError("the voice did not start");
  }
  if (auto started = run->command("start_translation"); !started)
    return state.SkipWithError("start_translation failed");
  for (size_t i = 0; i < (in ? 2u : 1u); ++i) {
    auto conn = run->server().wait_connection(i, 30s);
    if (!conn || !conn->wait_hello(30s)) return state.SkipWithError("a session did not connect");
  }
  // The start's own work (devices opened, sessions greeted) settles before the window.
  std::this_thread::sleep_for(2s);
  double cpu = 0.0, peer = 0.0, audio = 0.0, wakes = 0.0;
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
      if (t.name == "test-peer") {
        peer_here += used;
      } else {
        wakes += t.switches - (old ? it->second.switches : 0.0);
      }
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
  state.counters["wakes_per_s"] = wakes / audio;
  (void)run->stop();

  // The anchor on the same daemon, the run gone, the same sound still playing.
  std::list<PacatRelay> relays;
  relays.emplace_back("feedmic", "cable");
  if (in) relays.emplace_back("speakers.monitor", "cable");
  std::vector<pid_t> pids;
  for (const auto& relay : relays) {
    if (!relay.running()) return state.SkipWithError("pacat did not start");
    for (pid_t pid : relay.pids()) pids.push_back(pid);
  }
  std::this_thread::sleep_for(2s);
  const auto before = usage_of(pids);
  const auto started = Clock::now();
  std::this_thread::sleep_for(window);
  const auto after = usage_of(pids);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double anchor = (after.first - before.first) / seconds * 100.0;
  state.counters["anchor_percent"] = anchor;
  state.counters["anchor_wakes_per_s"] = (after.second - before.second) / seconds;
  state.counters["ratio"] = anchor > 0.0 ? cpu / audio * 100.0 / anchor : 0.0;
}
BENCHMARK(BM_RunCpu)
    ->ArgNames({"in", "speech", "seconds"})
    ->Args({0, 1, 20})
    ->Args({1, 1, 20})
    ->Args({0, 0, 20})
    ->Args({1, 0, 20})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
