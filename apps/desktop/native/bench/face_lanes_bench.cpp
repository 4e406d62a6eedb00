// The lip-sync lanes on the engine's voice path and the face session's 10 ms release pass:
// time per operation and `allocs_per_op` (heap allocations of the calling thread).
#include <benchmark/benchmark.h>

#include <vector>

#include "alloc_counter/alloc_counter.hpp"
#include "engine/vcam/face_sync.hpp"

namespace tolvera {
namespace {

struct Lanes {
  int64_t now = 1000;
  std::shared_ptr<VcamFaceLanes> lanes = std::make_shared<VcamFaceLanes>(
      FaceLanesWiring{.clock = [this] { return now; }, .report = {}, .frame_sink = {}});
  std::optional<rt::UnboundedReceiver<FaceOutgoing>> wire;
  PlaybackQueuePtr out = playback_queue_new();

  Lanes() {
    auto [tx, rx] = rt::unbounded_channel<FaceOutgoing>();
    wire.emplace(std::move(rx));
    lanes->set_outputs({out});
    lanes->attach(0, 600, 600, std::move(tx));
  }
  void drain() {
    while (wire->try_recv()) {
    }
    playback_queue_clear(*out);
  }
};

// One 20 ms chunk of an open lane whose voice is held for its face.
void BM_VoiceChunk(benchmark::State& state) {
  Lanes l;
  const std::vector<uint8_t> chunk(640, 1);
  size_t ops = 0;
  test::reset_allocation_count();
  for (auto _ : state) {
    if (ops % 200 == 0) {
      lanes_server_event(*l.lanes, ServerKind::AudioStart);  // a fresh sentence every 4 s
      l.drain();
    }
    test::CountAllocations counting;
    lanes_voice(*l.lanes, chunk);
    l.now += 20;
    ++ops;
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(test::allocation_count()) / static_cast<double>(ops);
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
