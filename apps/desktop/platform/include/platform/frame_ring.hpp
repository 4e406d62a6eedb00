#pragma once
// The frame ring's layout, byte by byte: the named shared memory through which the application
// hands camera frames to the camera source of another process, without a lock. The writer
// (the application's camera pipeline) and the reader (the camera library) both build on this
// one definition. Header-only, so a camera library links nothing of the application for it.
//
// Every access to a shared field is atomic; the ordering each side needs is named at the call.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/clock.hpp"

namespace tolvera {

namespace ring {
inline constexpr const char* kGlobalName = "Global\\TolveraCamera.v1";
inline constexpr const char* kLocalName = "Local\\TolveraCamera.v1";
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = 4096;
inline constexpr uint32_t kSlotCount = 3;
inline constexpr uint32_t kSlotStride = 3686464;
inline constexpr uint32_t kSlotCapacity = 3686400;
inline constexpr uint32_t kMaxWidth = 1280;
inline constexpr uint32_t kMaxHeight = 720;
inline constexpr uint64_t kMappingSize = kHeaderSize + uint64_t{kSlotCount} * kSlotStride;
inline constexpr uint32_t kFourccNv12 = 0x3231564E;  // "NV12" read as a little-endian u32
inline constexpr uint32_t kFourccBgra = 0x41524742;  // "BGRA"
inline constexpr uint32_t kMagicValue = 0x4D414351;  // "QCAM"
inline constexpr int64_t kStale100ns = 15000000;     // 1.5 s

// Header offsets.
inline constexpr size_t kMagic = 0, kVersionAt = 4, kHeaderSizeAt = 8, kSlotCountAt = 12,
                        kSlotStrideAt = 16, kSlotCapacityAt = 20, kMaxWidthAt = 24,
                        kMaxHeightAt = 28, kLatest = 32, kProducerHeartbeat = 40, kProducerPid = 48,
                        kProducerMode = 52, kConsumerHeartbeat = 56, kRequestWidth = 64,
                        kRequestHeight = 68, kRequestFourcc = 72, kRequestRate = 76,
                        kDeliveredFrames = 80, kIdleFrames = 88;
// Slot offsets.
inline constexpr size_t kSlotBegin = 0, kSlotWidth = 8, kSlotHeight = 12, kSlotFourcc = 16,
                        kSlotStrideField = 20, kSlotDataBytes = 24, kSlotReserved = 28,
                        kSlotTimestamp = 32, kSlotCommit = 40, kSlotHeaderBytes = 64,
                        kSlotData = 64;
}  // namespace ring

// The 11,063,488 bytes of a mapped ring (or one slot of it, for the slot fields).
struct RingView {
  uint8_t* base = nullptr;

  template <class T>
  std::atomic_ref<T> field(size_t at) const {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(base + at));
  }
  uint32_t u32(size_t at) const { return field<uint32_t>(at).load(std::memory_order_relaxed); }
  int64_t i64(size_t at) const { return field<int64_t>(at).load(std::memory_order_relaxed); }
  uint64_t u64(size_t at) const { return field<uint64_t>(at).load(std::memory_order_relaxed); }
  uint32_t u32_acquire(size_t at) const {
    return field<uint32_t>(at).load(std::memory_order_acquire);
  }
  int64_t i64_acquire(size_t at) const {
    return field<int64_t>(at).load(std::memory_order_acquire);
  }
  void set_u32(size_t at, uint32_t value) const {
    field<uint32_t>(at).store(value, std::memory_order_relaxed);
  }
  void set_i64(size_t at, int64_t value) const {
    field<int64_t>(at).store(value, std::memory_order_relaxed);
  }
  void set_i64_release(size_t at, int64_t value) const {
    field<int64_t>(at).store(value, std::memory_order_release);
  }
  void add_u64(size_t at, uint64_t value) const {
    field<uint64_t>(at).fetch_add(value, std::memory_order_relaxed);
  }
  uint8_t* slot(uint32_t index) const {
    return base + ring::kHeaderSize + size_t{index} * ring::kSlotStride;
  }
};

// The creator's defaults, with latest seq -1 and the magic stored last, so that a reader never
// sees the magic before the fields.
inline void ring_write_defaults(const RingView& ring) {
  ring.set_u32(ring::kVersionAt, ring::kVersion);
  ring.set_u32(ring::kHeaderSizeAt, ring::kHeaderSize);
  ring.set_u32(ring::kSlotCountAt, ring::kSlotCount);
  ring.set_u32(ring::kSlotStrideAt, ring::kSlotStride);
  ring.set_u32(ring::kSlotCapacityAt, ring::kSlotCapacity);
  ring.set_u32(ring::kMaxWidthAt, ring::kMaxWidth);
  ring.set_u32(ring::kMaxHeightAt, ring::kMaxHeight);
  ring.set_i64_release(ring::kLatest, -1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  ring.field<uint32_t>(ring::kMagic).store(ring::kMagicValue, std::memory_order_release);
}

// 100-ns units since 1970-01-01 UTC of the clock's wall time; 0 before 1970. The clock of the
// ring's heartbeats and slot time stamps.
inline int64_t unix_time_100ns(const platform::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  auto units =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(since)
          .count();
  return units > 0 ? units : 0;
}

}  // namespace tolvera
