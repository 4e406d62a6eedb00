#include "engine/vcam/ring.hpp"

#include <atomic>
#include <cstring>

#include "platform/console.hpp"

namespace tolvera {
namespace {

using namespace ring;

template <class T>
std::atomic_ref<T> field(uint8_t* base, size_t at) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + at));
}

void set_u32_at(uint8_t* base, size_t at, uint32_t value) {
  field<uint32_t>(base, at).store(value, std::memory_order_relaxed);
}
void set_i64_at(uint8_t* base, size_t at, int64_t value) {
  field<int64_t>(base, at).store(value, std::memory_order_relaxed);
}

}  // namespace

std::string ring_error_text(const RingError& error) {
  switch (error.kind) {
    case RingErrorKind::BadMagic:
      return "BadMagic";
    case RingErrorKind::BadVersion:
      return "BadVersion(" + std::to_string(error.version) + ")";
    case RingErrorKind::FrameTooLarge:
      return "FrameTooLarge";
  }
  return "";
}

std::expected<RingView, RingError> ring_header_init(uint8_t* view) {
  RingView ring{view};
  if (std::memcmp(view + kMagic, "QCAM", 4) != 0) ring_write_defaults(ring);
  if (std::memcmp(view + kMagic, "QCAM", 4) != 0) {
    return std::unexpected(RingError{RingErrorKind::BadMagic});
  }
  uint32_t version = ring.u32(kVersionAt);
  if (version != kVersion) return std::unexpected(RingError{RingErrorKind::BadVersion, version});
  return ring;
}

std::pair<uint32_t, uint32_t> ring_write_size(const RingView& ring, int64_t now) {
  uint32_t w = ring.u32(kRequestWidth);
  uint32_t h = ring.u32(kRequestHeight);
  int64_t heartbeat = ring.i64(kConsumerHeartbeat);
  if (w != 0 && heartbeat > 0 && now - heartbeat <= kStale100ns - 1 && w <= kMaxWidth &&
      h <= kMaxHeight) {
    return {w, h};
  }
  return {kMaxWidth, kMaxHeight};
}

std::expected<void, std::string> ring_write_frame(const RingView& ring, const VcamFrame& frame,
                                                  bool live, const platform::Clock& clock,
                                                  VcamFrame& scratch) {
  uint32_t fourcc = ring.u32(kRequestFourcc);
  auto [w, h] = ring_write_size(ring, unix_time_100ns(clock));
  const VcamFrame* picture = &frame;
  if (frame.width != w || frame.height != h) {
    frame_scale_cover_into(frame, w, h, scratch);
    picture = &scratch;
  }
  bool bgra = fourcc == kFourccBgra;
  int64_t ts = unix_time_100ns(clock);
  uint64_t pixels = uint64_t{w} * h;
  uint64_t data_bytes = bgra ? pixels * 4 : pixels + pixels / 2;
  if (data_bytes > kSlotCapacity || (bgra && picture->bytes.size() < data_bytes)) {
    return std::unexpected(std::string("FrameTooLarge"));
  }
  int64_t latest = ring.i64(kLatest);
  int64_t seq = (latest < 0 ? -1 : latest) + 1;
  uint8_t* slot = ring.slot(static_cast<uint32_t>(seq % kSlotCount));
  set_i64_at(slot, kSlotBegin, seq);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  set_u32_at(slot, kSlotWidth, w);
  set_u32_at(slot, kSlotHeight, h);
  set_u32_at(slot, kSlotFourcc, bgra ? kFourccBgra : kFourccNv12);
  set_u32_at(slot, kSlotStrideField, bgra ? 4 * w : w);
  set_u32_at(slot, kSlotDataBytes, static_cast<uint32_t>(data_bytes));
  set_u32_at(slot, kSlotReserved, 0);
  set_i64_at(slot, kSlotTimestamp, ts);
  if (bgra) {
    std::memcpy(slot + kSlotData, picture->bytes.data(), data_bytes);
  } else {
    bgra_to_nv12_into(*picture, std::span<uint8_t>(slot + kSlotData, data_bytes));
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  set_i64_at(slot, kSlotCommit, seq);
  ring.set_i64(kLatest, seq);
  ring.set_u32(kProducerPid, static_cast<uint32_t>(platform::process_id()));
  ring.set_u32(kProducerMode, live ? 1 : 2);
  ring.set_i64(kProducerHeartbeat, unix_time_100ns(clock));
  return {};
}

}  // namespace tolvera
