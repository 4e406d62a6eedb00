#pragma once
// Avatar loops: back-to-back JPEG images (a motion-JPEG stream) played over and over. A loop
// is built once on the blocking pool and then shared read-only; its images stay compressed
// and are decoded when shown.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/vcam/frame.hpp"

namespace tolvera {

struct AvatarLoop {
  std::vector<uint8_t> bytes;
  // [start, end) of every image that decodes, in stream order; never empty.
  std::vector<std::pair<uint64_t, uint64_t>> frames;
  uint32_t fps = 25;
};

// Splits and validates the images; absent when none decodes. A requested rate outside 1..60
// (or none) plays at 25 frames per second. Blocking: run it on the blocking pool.
std::optional<std::shared_ptr<const AvatarLoop>> avatar_loop_decode_task(
    std::vector<uint8_t> bytes, std::optional<uint32_t> fps);

// The frame number to show `ms` milliseconds after the loop started.
uint64_t avatar_loop_frame_index(const AvatarLoop& loop, uint64_t ms);

// The picture of one frame; absent for a number out of range or an image that fails now.
std::optional<VcamFrame> avatar_loop_frame(const AvatarLoop& loop, uint64_t index);

}  // namespace tolvera
