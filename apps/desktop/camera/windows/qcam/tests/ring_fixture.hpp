#pragma once
// An in-memory pair of ring mappings (Global and Local) that tests can refuse or fill, a
// producer that publishes slots with the ring's sequence protocol, and a reader wired to both
// with a manual clock and its log lines kept.

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "idle_card.hpp"
#include "platform/frame_ring.hpp"
#include "platform_fake/manual_clock.hpp"
#include "ring_reader.hpp"

namespace qcam::test {

using namespace tolvera::ring;
using tolvera::RingView;

class MemoryMapping final : public tolvera::platform::SharedMemory {
 public:
  MemoryMapping(std::shared_ptr<std::vector<uint8_t>> bytes, bool created)
      : bytes_(std::move(bytes)), created_(created) {}
  uint8_t* data() override { return bytes_->data(); }
  size_t size() const override { return mapped_; }
  // A test shrinks the object with resize(), which keeps the storage where it was.
  size_t current_size() const override { return bytes_->size(); }
  bool created() const override { return created_; }

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  size_t mapped_ = bytes_->size();
  bool created_;
};

class MemoryMappings final : public RingMappings {
 public:
  std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> objects;
  std::map<std::string, bool> refuse_create;

  std::unique_ptr<tolvera::platform::SharedMemory> open(std::string_view name) override {
    auto it = objects.find(std::string(name));
    if (it == objects.end()) return nullptr;
    return std::make_unique<MemoryMapping>(it->second, false);
  }
  std::expected<std::unique_ptr<tolvera::platform::SharedMemory>, std::string> create(
      std::string_view name) override {
    if (refuse_create[std::string(name)]) return std::unexpected(std::string("refused"));
    if (auto existing = open(name)) return existing;
    objects[std::string(name)] = std::make_shared<std::vector<uint8_t>>(kMappingSize, 0);
    return std::make_unique<MemoryMapping>(objects[std::string(name)], true);
  }
  // A ring the producer made, with its defaults.
  RingView make(const std::string& name) {
    objects[name] = std::make_shared<std::vector<uint8_t>>(kMappingSize, 0);
    RingView view{objects[name]->data()};
    tolvera::ring_write_defaults(view);
    return view;
  }
};

struct Slot {
  uint32_t width, height, fourcc, stride, data_bytes;
};

// Publishes a frame of `fill` bytes as the producer does: begin seq, fields and data, commit
// seq, then latest seq and the heartbeat.
inline int64_t publish(const RingView& ring, const Slot& s, uint8_t fill, int64_t heartbeat) {
  int64_t latest = ring.i64(kLatest);
  int64_t seq = latest < 0 ? 0 : latest + 1;
  RingView slot{ring.slot(static_cast<uint32_t>(seq % kSlotCount))};
  slot.set_i64(kSlotBegin, seq);
  slot.set_u32(kSlotWidth, s.width);
  slot.set_u32(kSlotHeight, s.height);
  slot.set_u32(kSlotFourcc, s.fourcc);
  slot.set_u32(kSlotStrideField, s.stride);
  slot.set_u32(kSlotDataBytes, s.data_bytes);
  std::memset(slot.base + kSlotData, fill, kSlotCapacity);
  slot.set_i64(kSlotCommit, seq);
  ring.set_i64(kLatest, seq);
  ring.set_i64(kProducerHeartbeat, heartbeat);
  return seq;
}

struct ReaderRig {
  std::shared_ptr<tolvera::platform::fake::ManualClock> clock =
      std::make_shared<tolvera::platform::fake::ManualClock>();
  std::shared_ptr<MemoryMappings> mappings = std::make_shared<MemoryMappings>();
  std::vector<std::string> lines;
  int renders = 0;
  IdleCardRenderer render = RenderIdleCard;

  RingEnv env() {
    return {clock, mappings, [this](std::string_view line) { lines.emplace_back(line); },
            [this](std::vector<uint8_t>& b, uint32_t w, uint32_t h, const LogSink& log) {
              ++renders;
              return render(b, w, h, log);
            }};
  }
  int64_t now() const { return tolvera::unix_time_100ns(*clock); }
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& l : lines) n += l == "[TolveraCamera] " + line + "\n";
    return n;
  }
};

// A destination frame owned by the test.
struct Picture {
  std::vector<uint8_t> bytes;
  PlaneSet planes;
  Picture(uint32_t fourcc, uint32_t w, uint32_t h)
      : bytes(qcam_frame_bytes(fourcc, w, h), 0x5A),
        planes(PackedPlanes(fourcc, w, h, bytes.data())) {}
};

}  // namespace qcam::test
