// A frame-ring consumer in a process of its own, as the camera source reads the ring: it
// creates the Global ring when missing (defaults, magic last), asks for a size and format,
// keeps its heartbeat fresh and reads the latest slot with the commit / fence / begin check.
// Every frame the test's producer writes is one flat grey, so a frame mixing two writes shows.
//
// Usage: vcam_ring_reader <seconds> <width> <height> NV12|BGRA
// Prints "frames <n> torn <t> backwards <b>"; exit 0 when it read frames.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/vcam/ring.hpp"
#include "platform/clock.hpp"
#include "platform/ipc.hpp"

using namespace tolvera;
using namespace tolvera::ring;

namespace {

struct Counts {
  long frames = 0, torn = 0, backwards = 0;
};

// The checks the camera source makes before it copies a slot, in 64 bits.
bool slot_acceptable(uint32_t w, uint32_t h, uint32_t fourcc, uint32_t stride, uint32_t bytes) {
  if (w < 1 || h < 1 || w > kMaxWidth || h > kMaxHeight || bytes > kSlotCapacity) return false;
  if (fourcc == kFourccNv12) {
    return w % 2 == 0 && h % 2 == 0 && stride >= w && uint64_t{h} * stride * 3 / 2 <= bytes;
  }
  return fourcc == kFourccBgra && stride >= uint64_t{w} * 4 && uint64_t{h} * stride <= bytes;
}

// One consistent copy of the latest frame, or nothing after 3 attempts.
bool read_latest(const RingView& ring, std::vector<uint8_t>& out, int64_t& seq, bool& bgra) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int64_t latest = ring.i64(kLatest);
    if (latest < 0) return false;
    uint8_t* slot = ring.slot(static_cast<uint32_t>(latest % kSlotCount));
    RingView s{slot};
    if (s.i64(kSlotCommit) != latest) continue;
    uint32_t w = s.u32(kSlotWidth), h = s.u32(kSlotHeight), fourcc = s.u32(kSlotFourcc);
    uint32_t stride = s.u32(kSlotStrideField), bytes = s.u32(kSlotDataBytes);
    if (!slot_acceptable(w, h, fourcc, stride, bytes)) return false;
    uint64_t need = fourcc == kFourccNv12 ? uint64_t{h} * stride * 3 / 2 : uint64_t{h} * stride;
    out.assign(slot + kSlotData, slot + kSlotData + need);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s.i64(kSlotBegin) == latest && ring.i64(kLatest) == latest) {
      seq = latest;
      bgra = fourcc == kFourccBgra;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  double seconds = std::atof(argv[1]);
  uint32_t width = static_cast<uint32_t>(std::atoi(argv[2]));
  uint32_t height = static_cast<uint32_t>(std::atoi(argv[3]));
  bool bgra = std::string(argv[4]) == "BGRA";
  auto memory = platform::shared_memory_create(kGlobalName, kMappingSize, false);
  if (!memory) return 3;
  auto ring = ring_header_init((*memory)->data());
  if (!ring) return 4;
  auto clock = platform::make_system_clock();
  ring->set_u32(kRequestWidth, width);
  ring->set_u32(kRequestHeight, height);
  ring->set_u32(kRequestFourcc, bgra ? kFourccBgra : kFourccNv12);
  ring->set_u32(kRequestRate, 3000);
  Counts counts;
  int64_t last = -1;
  std::vector<uint8_t> data;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    ring->set_i64(kConsumerHeartbeat, unix_time_100ns(*clock));
    int64_t seq = -1;
    bool bgra_slot = false;
    if (read_latest(*ring, data, seq, bgra_slot) && seq != last) {
      if (seq < last) ++counts.backwards;
      last = seq;
      // Sizes and formats other than those asked for are the producer's fallback before it saw
      // the request.
      size_t luma = bgra_slot ? data.size() : data.size() * 2 / 3;
      bool flat = true;
      for (size_t i = bgra_slot ? 4 : 1; i < luma && flat; ++i) {
        if (bgra_slot ? data[i] != data[i % 4] : data[i] != data[0]) {
          flat = false;
          std::fprintf(stderr, "seq %lld size %zu: byte %zu is %d, first %d\n",
                       static_cast<long long>(seq), data.size(), i, data[i], data[0]);
        }
      }
      ++counts.frames;
      if (!flat) ++counts.torn;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ring->set_u32(kRequestWidth, 0);
  std::printf("frames %ld torn %ld backwards %ld\n", counts.frames, counts.torn, counts.backwards);
  return counts.frames > 0 ? 0 : 1;
}
