// A face session with mouth frames flowing at 25 a second from the loopback face peer (TLS,
// the test CA), measured on the runtime's network thread, where the session runs:
//   cpu_percent     that thread's CPU time as a share of one core, the decode included;
//   decode_percent  the part of it spent decoding the shown frames (0 without decoding);
//   wakes_per_s     the thread's context switches (voluntary and not) per second.
// Frames are idle ones (shown at once) of a 256 x 256 JPEG. First argument: 1 decodes each
// shown frame as the camera's frame sink does, 0 only counts it (the session's own share).
// Second argument: 0 a noise picture (43 KB, the worst case for the decoder), 1 a smooth
// picture closer to a rendered face (7 KB). Release passes and 5 s pings run as in a link.
//
// Figures on the shared 8-core EPYC VM (load average 4-8 while measured), before and after
// the release pass stopped waking every 10 ms (it now sleeps until the next sentence due);
// cpu_percent (decode_percent of it) and wakes_per_s, two runs each:
//                       before                        after
//   noise, no decode    1.14-1.20        171-179/s    0.73-0.75        70-72/s
//   noise, decode       3.62-3.73 (2.41-2.54)         3.26-3.36 (2.50-2.55)
//   smooth, no decode   0.82-0.84        141-144/s    0.34-0.36        37-39/s
//   smooth, decode      2.03 (1.21-1.25)              1.62-1.63 (1.23-1.26)
// What is left of the session's own share is TLS records (OpenSSL, AES-NI GCM), the socket
// reads and the WebSocket layer's operations, in about equal parts. The decode (0.5 ms for
// the smooth picture, 1 ms for the noise here) is most of the rest, however it is called.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cmath>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "engine/vcam/face_client.hpp"
#include "engine/vcam/frame.hpp"
#include "peers/test_ca.hpp"
#include "peers/translation_server.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_asio.hpp"

namespace {

using namespace tolvera;
using namespace std::chrono_literals;

std::string jpeg_of(int side, bool smooth) {
  std::vector<uint8_t> pixels(static_cast<size_t>(side * side * 3));
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      for (int c = 0; c < 3; ++c) {
        const size_t i = (static_cast<size_t>(y * side + x)) * 3 + static_cast<size_t>(c);
        if (!smooth) {
          pixels[i] = static_cast<uint8_t>((i * 7) % 251);
          continue;
        }
        // A light oval on a dark ground, with a faint texture.
        const double d = std::hypot(x - side / 2.0, (y - side / 2.0) * 1.3);
        pixels[i] = static_cast<uint8_t>(d < side * 0.35 ? 200 - c * 30 + (x * y % 7)
                                                         : 60 + c * 20 + (x + y) % 5);
      }
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, pixels.data(), side, 0, side, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

double cpu_s(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Voluntary plus involuntary context switches of one thread of this process.
double switches_of(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  double total = 0;
  std::string key;
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
      double n = 0;
      status >> n;
      total += n;
    }
  }
  return total;
}

void BM_FaceSessionFrames(benchmark::State& state) {
  test::TranslationServer server({.tls = test::test_ca().issue({"localhost", "127.0.0.1"})});
  server.set_hello_reply(R"({"type":"ready"})");
  platform::Runtime runtime(nullptr, 2);
  std::atomic<size_t> shown{0};
  std::atomic<int64_t> decodeNs{0};
  const bool decode = state.range(0) != 0;
  auto lanes = std::make_shared<VcamFaceLanes>(FaceLanesWiring{
      .clock =
          [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
          },
      .report = {},
      .frame_sink =
          [&](std::span<const uint8_t> jpeg, int64_t) {
            ++shown;
            if (!decode) return;
            const double before = cpu_s(CLOCK_THREAD_CPUTIME_ID);
            benchmark::DoNotOptimize(jpeg_decode_frame(jpeg));
            decodeNs += static_cast<int64_t>((cpu_s(CLOCK_THREAD_CPUTIME_ID) - before) * 1e9);
          }});
  auto [stop, stopped] = rt::stop_signal_new();
  face_session_spawn(
      runtime, {"p07", "a2", "en"}, lanes,
      [url = server.url()](const FaceSessionKey&) {
        return FaceTicket{url, "T"};
      },
      std::move(stopped));
  auto conn = server.wait_connection(0);
  if (!conn || !conn->wait_hello()) {
    state.SkipWithError("the face session did not connect");
    return;
  }
  std::promise<std::pair<clockid_t, pid_t>> netThread;
  boost::asio::post(platform::io_context(runtime), [&netThread] {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    netThread.set_value({id, static_cast<pid_t>(syscall(SYS_gettid))});
  });
  const auto [net, netTid] = netThread.get_future().get();

  const std::string frame =
      std::string("VV") + std::string(12, '\0') + jpeg_of(256, state.range(1) != 0);
  std::this_thread::sleep_for(200ms);  // past the link's start
  double cpu = 0.0, wall = 0.0, wakes = 0.0;
  const int64_t decodeBefore = decodeNs.load();
  for (auto _ : state) {
    const double cpuBefore = cpu_s(net);
    const double switchesBefore = switches_of(netTid);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 25; ++i) {  // one second of frames
      conn->send_binary(frame);
      std::this_thread::sleep_until(start + 40ms * (i + 1));
    }
    cpu += cpu_s(net) - cpuBefore;
    wakes += switches_of(netTid) - switchesBefore;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["cpu_percent"] = cpu / wall * 100.0;
  state.counters["decode_percent"] =
      static_cast<double>(decodeNs.load() - decodeBefore) * 1e-9 / wall * 100.0;
  state.counters["wakes_per_s"] = wakes / wall;
  state.counters["frame_kb"] = static_cast<double>(frame.size()) / 1000.0;
  state.counters["frames_shown"] = static_cast<double>(shown.load());
  stop.raise();
  std::this_thread::sleep_for(200ms);
}
BENCHMARK(BM_FaceSessionFrames)
    ->ArgNames({"decode", "smooth"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
