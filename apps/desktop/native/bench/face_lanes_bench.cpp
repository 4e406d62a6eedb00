// The lip-sync lanes on the engine's voice path and the face session's release pass:
// time per operation and `allocs_per_op` (heap allocations of the calling thread).
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "alloc_counter/alloc_counter.hpp"
#include "engine/vcam/face_sync.hpp"

namespace tolvera {
namespace {

// The lanes as a face link drives them: attached to the session's channel, whose receiver
// waits with a callback made once, and releasing into one playback queue. drain() does what
// the session does on each wake: writes what is queued (here: drops it), hands the storage
// back and waits again.
struct Lanes {
  int64_t now = 1000;
  std::shared_ptr<VcamFaceLanes> lanes = std::make_shared<VcamFaceLanes>(
      FaceLanesWiring{.clock = [this] { return now; }, .report = {}, .frame_sink = {}});
  std::optional<rt::UnboundedReceiver<FaceOutgoing>> wire;
  std::shared_ptr<const std::function<void()>> wake =
      std::make_shared<const std::function<void()>>([this] { ++wakes; });
  size_t wakes = 0;
  PlaybackQueuePtr out = playback_queue_new();

  Lanes() {
    auto [tx, rx] = rt::unbounded_channel<FaceOutgoing>();
    wire.emplace(std::move(rx));
    wire->on_ready(wake);
    lanes->set_outputs({out});
    lanes->attach(0, 600, 600, std::move(tx));
  }
  void drain() {
    while (std::optional<FaceOutgoing> m = wire->try_recv()) lanes->recycle(std::move(m->data));
    wire->on_ready(wake);
  }
};

// One 20 ms chunk of an open lane and what follows it in a run: the session's write, two
// release passes; every 4 s a fresh sentence, whose first frame schedules its voice.
void voice_step(Lanes& l, const std::vector<uint8_t>& chunk, size_t op) {
  if (op % 200 == 0) {
    lanes_server_event(*l.lanes, ServerKind::AudioStart);
    playback_queue_clear(*l.out);
  }
  lanes_voice(*l.lanes, chunk);
  if (op % 200 == 5) (void)l.lanes->on_frame(l.lanes->counter_now(), 0);
  l.drain();
  for (int tick = 0; tick < 2; ++tick) {
    l.now += 10;
    l.lanes->release_tick();
  }
}

void BM_VoiceChunk(benchmark::State& state) {
  Lanes l;
  const std::vector<uint8_t> chunk(640, 1);
  size_t op = 0;
  // Two sentences first: the buffers grow to their working size once.
  for (; op < 400; ++op) voice_step(l, chunk, op);
  const size_t counted_from = op;
  test::reset_allocation_count();
  for (auto _ : state) {
    test::CountAllocations counting;
    voice_step(l, chunk, op++);
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(test::allocation_count()) / static_cast<double>(op - counted_from);
}
BENCHMARK(BM_VoiceChunk);

// The release pass with four queued sentences and nothing due.
void BM_ReleasePass(benchmark::State& state) {
  Lanes l;
  const std::vector<uint8_t> chunk(640, 1);
  for (int i = 0; i < 4; ++i) {
    lanes_server_event(*l.lanes, ServerKind::AudioStart);
    lanes_voice(*l.lanes, chunk);
    (void)l.lanes->on_frame(l.lanes->counter_now(), 0);
  }
  l.lanes->release_tick();
  size_t ops = 0;
  test::reset_allocation_count();
  for (auto _ : state) {
    test::CountAllocations counting;
    l.lanes->release_tick();
    ++ops;
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(test::allocation_count()) / static_cast<double>(ops);
}
BENCHMARK(BM_ReleasePass);

}  // namespace
}  // namespace tolvera
