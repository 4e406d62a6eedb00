#pragma once
// One picture's planes as they lie in memory, and the nearest-neighbour scaler and NV12/BGRA
// converter between two of them (BT.709 limited range, integer coefficients).

#include <cstdint>

#include "platform/frame_ring.hpp"

namespace qcam {

inline constexpr uint32_t kFourccNv12 = tolvera::ring::kFourccNv12;
inline constexpr uint32_t kFourccBgra = tolvera::ring::kFourccBgra;

// Owns nothing. NV12: plane 0 the Y rows, plane 1 height / 2 rows of interleaved U, V. BGRA:
// plane 0 the B, G, R, A rows; plane 1 null.
struct PlaneSet {
  uint32_t fourcc = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t* plane0 = nullptr;
  int64_t stride0 = 0;
  uint8_t* plane1 = nullptr;
  int64_t stride1 = 0;
};

// The bytes of one packed frame: NV12 w x h x 3 / 2, else w x h x 4 (32-bit arithmetic).
inline uint32_t qcam_frame_bytes(uint32_t fourcc, uint32_t width, uint32_t height) {
  return fourcc == kFourccNv12 ? width * height * 3 / 2 : width * height * 4;
}

// A packed frame in `bytes` described as planes: stride width (NV12) or width x 4 (BGRA).
PlaneSet PackedPlanes(uint32_t fourcc, uint32_t width, uint32_t height, uint8_t* bytes);

// False when either format is unknown or a dimension is 0. The caller vouches that both
// sides' planes hold their rows at their strides.
bool ScaleConvert(const PlaneSet& source, const PlaneSet& destination);

}  // namespace qcam
