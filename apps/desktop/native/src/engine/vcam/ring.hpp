#pragma once
// The frame ring: named shared memory through which the application hands camera frames to the
// camera source of another process, without a lock. This header fixes its layout byte by byte
// and the writer's side of the sequence protocol.
//
// Threads: only the producer thread writes; the reader is another process. The producer alone
// writes the slots and header fields 32-55, the reader fields 56-95.

#include <cstdint>
#include <expected>
#include <string>

#include "engine/vcam/frame.hpp"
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
inline constexpr uint32_t kFourccNv12 = 0x3231564E;
inline constexpr uint32_t kFourccBgra = 0x41524742;
inline constexpr int64_t kStale100ns = 15000000;  // 1.5 s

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
                        kSlotTimestamp = 32, kSlotCommit = 40, kSlotData = 64;
}  // namespace ring

enum class RingErrorKind { BadMagic, BadVersion, FrameTooLarge };
struct RingError {
  RingErrorKind kind;
  uint32_t version = 0;
};
// "BadMagic", "BadVersion(2)", "FrameTooLarge".
std::string ring_error_text(const RingError& error);

// The 11,063,488 bytes of a mapped ring. Reads and writes of shared fields are atomic.
struct RingView {
  uint8_t* base = nullptr;

  uint32_t u32(size_t at) const;
  int64_t i64(size_t at) const;
  uint64_t u64(size_t at) const;
  void set_u32(size_t at, uint32_t value) const;
  void set_i64(size_t at, int64_t value) const;
  uint8_t* slot(uint32_t index) const {
    return base + ring::kHeaderSize + size_t{index} * ring::kSlotStride;
  }
};

// 100-ns units since 1970-01-01 UTC of the clock's wall time; 0 before 1970.
int64_t unix_time_100ns(const platform::Clock& clock);

// Writes the defaults into a fresh ring (magic last) and checks magic and version.
std::expected<RingView, RingError> ring_header_init(uint8_t* view);

// The size a consumer with a fresh request gets, as the writer bounds it (else 1280 x 720).
std::pair<uint32_t, uint32_t> ring_write_size(const RingView& ring, int64_t now);

// Writes one frame with the sequence protocol. `scratch` holds the scaled picture between
// calls, so a steady stream allocates nothing. The error is "FrameTooLarge".
std::expected<void, std::string> ring_write_frame(const RingView& ring, const VcamFrame& frame,
                                                  bool live, const platform::Clock& clock,
                                                  VcamFrame& scratch);

}  // namespace tolvera
