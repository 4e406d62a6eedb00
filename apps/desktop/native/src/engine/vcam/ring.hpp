#pragma once
// The writer's side of the frame ring (its layout: platform/frame_ring.hpp) and the sequence
// protocol by which the application publishes frames to the camera source of another process.
//
// Threads: only the producer thread writes; the reader is another process. The producer alone
// writes the slots and header fields 32-55, the reader fields 56-95.

#include <cstdint>
#include <expected>
#include <string>

#include "engine/vcam/frame.hpp"
#include "platform/clock.hpp"
#include "platform/frame_ring.hpp"

namespace tolvera {

enum class RingErrorKind { BadMagic, BadVersion, FrameTooLarge };
struct RingError {
  RingErrorKind kind;
  uint32_t version = 0;
};
// "BadMagic", "BadVersion(2)", "FrameTooLarge".
std::string ring_error_text(const RingError& error);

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
