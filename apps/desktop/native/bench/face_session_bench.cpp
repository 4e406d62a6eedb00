// A face session with mouth frames flowing at 25 a second from the loopback face peer (TLS,
// the test CA), its shown frames queued for the camera as the program's frame sink does, and
// a stand-in for the camera producer taking them at 30 ticks a second:
//   cpu_percent     the runtime's network thread, where the session runs: its CPU time as a
//                   share of one core;
//   decode_percent  the producer's decoding of the frames it would compose (0 without);
//   total_percent   the two together: what face frames cost wherever they are handled;
//   wakes_per_s     the network thread's context switches (voluntary and not) per second.
// Frames are idle ones (shown at once) of a 256 x 256 JPEG. First argument: 1 decodes as the
// producer does, 0 only takes the frames. Second argument: 0 a noise picture (43 KB, the
// worst case for the decoder), 1 a smooth picture closer to a rendered face (7 KB). Release
// passes and 5 s pings run as in a link.
//
// Figures on the shared 8-core EPYC VM, load average 6-7.5 while measured, two runs each:
// cpu_percent of the network thread (total_percent with the decode, wherever it ran) and
// wakes_per_s, at three stages: before (a 10 ms release tick; the sink decoded every shown
// frame on the network thread), tick (the release pass sleeps until the next sentence due),
// moved (the producer decodes only the frame it composes, into a reused buffer).
//                      before                 tick                   moved
//   noise, no decode   1.10-1.20   173-174/s  0.71-0.74   72/s       0.73-0.78  72-80/s
//   noise, decode      3.38-3.52              3.02-3.12              0.75-0.77 (2.99-3.02)
//   smooth, no decode  0.79-0.80   140-148/s  0.32-0.35   40/s       0.34-0.35  39-40/s
//   smooth, decode     1.90-1.96              1.49-1.52              0.34-0.36 (1.34-1.42)
// The session's own share left is TLS records (OpenSSL with AES-NI GCM), socket reads and
// the WebSocket layer's operations, in about equal parts, growing with the frame's bytes.
// The decode (0.4 ms for the smooth picture, 0.9 ms for the noise here) is the rest; at 30
// ticks a second every frame is composed, so it is decoded once wherever it runs.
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
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "engine/vcam/face_client.hpp"
#include "engine/vcam/frame.hpp"
#include "engine/vcam/state.hpp"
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

// The producer's part in face frames, at its 30 ticks a second: takes the due ones and,
// when decoding, decodes the newest as composing does (without the scaling).
class ProducerStandIn {
 public:
  ProducerStandIn(VcamShared& shared, std::function<int64_t()> clock, bool decode)
      : thread_([this, &shared, clock = std::move(clock), decode] {
          std::vector<TimedFaceFrame> due;
          VcamFrame decoded;
          auto tick = std::chrono::steady_clock::now();
          while (!done_) {
            tick += std::chrono::microseconds(1'000'000 / 30);
            std::this_thread::sleep_until(tick);
            face_frame_take_due(shared, clock(), due);
            if (!decode || due.empty()) continue;
            const double before = cpu_s(CLOCK_THREAD_CPUTIME_ID);
            for (auto it = due.rbegin(); it != due.rend(); ++it)
              if (jpeg_decode_frame_into(it->jpeg, kCanvasWidth, kCanvasHeight, decoded)) break;
            decodeNs_ += static_cast<int64_t>((cpu_s(CLOCK_THREAD_CPUTIME_ID) - before) * 1e9);
            ++decoded_;
          }
        }) {}
  ~ProducerStandIn() {
    done_ = true;
    thread_.join();
  }
  double decode_s() const { return static_cast<double>(decodeNs_.load()) * 1e-9; }
  size_t decoded() const { return decoded_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int64_t> decodeNs_{0};
  std::atomic<size_t> decoded_{0};
  std::thread thread_;
};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BM_FaceSessionFrames(benchmark::State& state) {
  test::TranslationServer server({.tls = test::test_ca().issue({"localhost", "127.0.0.1"})});
  server.set_hello_reply(R"({"type":"ready"})");
  platform::Runtime runtime(nullptr, 2);
  VcamShared camera;
  std::atomic<size_t> shown{0};
  // The program's frame sink: shown frames are queued for the producer as they came.
  auto lanes = std::make_shared<VcamFaceLanes>(
      FaceLanesWiring{.clock = steady_ms,
                      .report = {},
                      .frame_sink = [&](std::span<const uint8_t> jpeg, int64_t due) {
                        ++shown;
                        face_frame_push(camera, jpeg, due);
                      }});
  ProducerStandIn producer(camera, steady_ms, state.range(0) != 0);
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
  const double decodeBefore = producer.decode_s();
  const size_t decodedBefore = producer.decoded();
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
  const double decode = producer.decode_s() - decodeBefore;
  state.counters["cpu_percent"] = cpu / wall * 100.0;
  state.counters["decode_percent"] = decode / wall * 100.0;
  state.counters["total_percent"] = (cpu + decode) / wall * 100.0;
  state.counters["wakes_per_s"] = wakes / wall;
  state.counters["frame_kb"] = static_cast<double>(frame.size()) / 1000.0;
  state.counters["frames_shown"] = static_cast<double>(shown.load());
  state.counters["frames_decoded"] = static_cast<double>(producer.decoded() - decodedBefore);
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
