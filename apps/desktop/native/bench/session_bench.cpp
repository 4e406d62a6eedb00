// One translation-server session against the loopback test peer: how many 20 ms frames it
// pushes per second, and how long a received speech block takes to reach the playback queue.
// allocs_per_frame / allocs_per_block count heap allocations on the runtime's one worker (the
// session's thread) in steady state; the frame path must show 0.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "alloc_counter/alloc_counter.hpp"
#include "audio/player.hpp"
#include "base/rt/stop.hpp"
#include "engine/session/session.hpp"
#include "peers/translation_server.hpp"
#include "platform/runtime.hpp"
#include "platform_fake/fake_services.hpp"

namespace {

using namespace tolvera;
using namespace std::chrono_literals;

constexpr size_t kFrameSamples = 320;

struct Rig {
  platform::fake::ManualClock clock;
  std::shared_ptr<platform::fake::ManualTimers> timers =
      std::make_shared<platform::fake::ManualTimers>(clock);
  platform::Runtime runtime{timers, 1};
  test::TranslationServer server{{.tls = std::nullopt, .keep_binary = false}};
  std::optional<rt::StopSender> stop;
  std::optional<rt::Sender<Frame>> frames;
  std::optional<EngineEventReceiver> events;
  std::shared_ptr<SessionIo> io;
  std::future<void> task;
  std::shared_ptr<test::PeerConnection> conn;

  Rig() {
    auto [stop_tx, stop_rx] = rt::stop_signal_new();
    auto [frame_tx, frame_rx] = rt::bounded_channel<Frame>(64);
    auto [event_tx, event_rx] = engine_event_channel();
    stop.emplace(std::move(stop_tx));
    frames.emplace(std::move(frame_tx));
    events.emplace(std::move(event_rx));
    io = std::make_shared<SessionIo>(SessionIo{
        std::move(frame_rx), playback_queue_new(), std::move(event_tx), std::move(stop_rx), nullptr,
        nullptr, std::nullopt, nullptr, nullptr, false, nullptr, nullptr});
    SessionConfig config{server.url(), {{"type", "hello"}, {"mode", "out"}}, "out", nullptr};
    task = session_task_spawn(runtime, clock, std::move(config), io);
    conn = server.wait_connection(0);
    // Streaming once the first statistics request came.
    if (!conn || conn->next_text() != R"({"type":"stats"})") std::abort();
  }
  ~Rig() {
    stop->raise();
    timers->advance(15s);
    task.wait_for(10s);
  }

  // Counting on the session's thread, switched there by a task on the one worker.
  void count_on_worker(bool on) {
    std::promise<void> done;
    runtime.spawn([&] {
      test::count_thread_allocations(on);
      done.set_value();
    });
    done.get_future().wait();
  }

  void send_frame() {
    Frame f;
    f.fill(1000);
    while (frames->try_send(Frame(f)) == rt::SendResult::full) std::this_thread::yield();
  }
  void wait_binaries(size_t n) {
    while (conn->binary_count() < n) std::this_thread::yield();
  }
};

void BM_SessionSendFrames(benchmark::State& state) {
  Rig rig;
  size_t sent = 0;
  for (int i = 0; i < 200; ++i, ++sent) rig.send_frame();  // warms Asio's handler memory
  rig.wait_binaries(sent);
  test::reset_allocation_count();
  rig.count_on_worker(true);
  const size_t before = sent;
  for (auto _ : state) {
    rig.send_frame();
    ++sent;
  }
  rig.wait_binaries(sent);
  rig.count_on_worker(false);
  const auto frames = static_cast<double>(sent - before);
  state.SetItemsProcessed(static_cast<int64_t>(sent - before));
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] =
      static_cast<double>(test::allocation_count()) / std::max(frames, 1.0);
}
BENCHMARK(BM_SessionSendFrames)->UseRealTime();

void BM_SessionReceiveSpeechBlock(benchmark::State& state) {
  Rig rig;
  const std::string block(640, '\x01');
  auto& queue = *rig.io->playback;
  auto receive_one = [&] {
    const size_t before = playback_queue_len(queue);
    rig.conn->send_binary(block);
    while (playback_queue_len(queue) < before + kFrameSamples) std::this_thread::yield();
  };
  for (int i = 0; i < 200; ++i) receive_one();
  playback_queue_clear(queue);
  test::reset_allocation_count();
  rig.count_on_worker(true);
  int64_t blocks = 0;
  for (auto _ : state) {
    if (playback_queue_len(queue) > 16000) {
      state.PauseTiming();
      playback_queue_clear(queue);
      state.ResumeTiming();
    }
    receive_one();
    ++blocks;
  }
  rig.count_on_worker(false);
  state.SetItemsProcessed(blocks);
  state.counters["allocs_per_block"] = static_cast<double>(test::allocation_count()) /
                                       static_cast<double>(std::max<int64_t>(blocks, 1));
}
BENCHMARK(BM_SessionReceiveSpeechBlock)->UseRealTime();

}  // namespace
