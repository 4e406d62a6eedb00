// A face session with mouth frames flowing at 25 a second from the loopback face peer (TLS,
// the test CA): the CPU the runtime's network thread, where the session runs, spends on it,
// as a share of one core (cpu_percent). Frames are idle ones (shown at once) of a 256 x 256
// JPEG; with the argument 1 the frame sink decodes them as the camera's does, with 0 it only
// counts them (the session's own share). 10 ms release passes and 5 s pings run as in a link.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <turbojpeg.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <ctime>
#include <future>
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

std::string jpeg_of(int side) {
  std::vector<uint8_t> pixels(static_cast<size_t>(side * side * 3));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 7) % 251);
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, pixels.data(), side, 0, side, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

double thread_cpu_s(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_FaceSessionFrames(benchmark::State& state) {
  test::TranslationServer server({.tls = test::test_ca().issue({"localhost", "127.0.0.1"})});
  server.set_hello_reply(R"({"type":"ready"})");
  platform::Runtime runtime(nullptr, 2);
  std::atomic<size_t> decoded{0};
  const bool decode = state.range(0) != 0;
  auto lanes = std::make_shared<VcamFaceLanes>(
      FaceLanesWiring{.clock =
                          [] {
                            return std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                .count();
                          },
                      .report = {},
                      .frame_sink =
                          [&decoded, decode](std::span<const uint8_t> jpeg, int64_t) {
                            if (!decode || jpeg_decode_frame(jpeg)) ++decoded;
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
  std::promise<clockid_t> netClock;
  boost::asio::post(platform::io_context(runtime), [&netClock] {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    netClock.set_value(id);
  });
  const clockid_t net = netClock.get_future().get();

  std::string frame = std::string("VV") + std::string(12, '\0') + jpeg_of(256);
  double cpu = 0.0, wall = 0.0;
  for (auto _ : state) {
    const double cpuBefore = thread_cpu_s(net);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 25; ++i) {  // one second of frames
      conn->send_binary(frame);
      std::this_thread::sleep_until(start + 40ms * (i + 1));
    }
    cpu += thread_cpu_s(net) - cpuBefore;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["cpu_percent"] = cpu / wall * 100.0;
  state.counters["frames_shown"] = static_cast<double>(decoded.load());
  stop.raise();
  std::this_thread::sleep_for(200ms);
}
BENCHMARK(BM_FaceSessionFrames)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
