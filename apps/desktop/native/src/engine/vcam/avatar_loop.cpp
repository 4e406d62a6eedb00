#include "engine/vcam/avatar_loop.hpp"

#include <span>

namespace tolvera {
namespace {

constexpr uint32_t kDefaultFps = 25;
__extension__ using u128 = unsigned __int128;

bool start_marker_at(std::span<const uint8_t> data, size_t at) {
  return at + 3 <= data.size() && data[at] == 0xFF && data[at + 1] == 0xD8 && data[at + 2] == 0xFF;
}

// The images' ranges: an image runs from a start marker to an end marker that ends the data
// or is followed directly by the next start marker, so FF D9 inside an image does not end it.
std::vector<std::pair<uint64_t, uint64_t>> split_images(std::span<const uint8_t> data) {
  std::vector<std::pair<uint64_t, uint64_t>> images;
  size_t at = 0;
  while (true) {
    while (at < data.size() && !start_marker_at(data, at)) ++at;
    if (at >= data.size()) break;
    size_t start = at;
    std::optional<size_t> end;
    for (size_t e = start + 5; e <= data.size(); ++e) {
      if (data[e - 2] == 0xFF && data[e - 1] == 0xD9 &&
          (e == data.size() || start_marker_at(data, e))) {
        end = e;
        break;
      }
    }
    if (!end) break;
    images.emplace_back(start, *end);
    at = *end;
  }
  return images;
}

}  // namespace

std::optional<std::shared_ptr<const AvatarLoop>> avatar_loop_decode_task(
    std::vector<uint8_t> bytes, std::optional<uint32_t> fps) {
  auto loop = std::make_shared<AvatarLoop>();
  for (auto range : split_images(bytes)) {
    std::span<const uint8_t> image(bytes.data() + range.first, range.second - range.first);
    if (jpeg_decode_frame(image, kCanvasWidth, kCanvasHeight)) loop->frames.push_back(range);
  }
  if (loop->frames.empty()) return std::nullopt;
  loop->fps = (fps && *fps >= 1 && *fps <= 60) ? *fps : kDefaultFps;
  loop->bytes = std::move(bytes);
  return std::shared_ptr<const AvatarLoop>(std::move(loop));
}

uint64_t avatar_loop_frame_index(const AvatarLoop& loop, uint64_t ms) {
  u128 count = loop.frames.empty() ? 1 : loop.frames.size();
  u128 n = static_cast<u128>(ms) * loop.fps / 1000;
  return static_cast<uint64_t>(n % count);
}

std::optional<VcamFrame> avatar_loop_frame(const AvatarLoop& loop, uint64_t index) {
  if (index >= loop.frames.size()) return std::nullopt;
  auto [start, end] = loop.frames[index];
  if (start > end || end > loop.bytes.size()) return std::nullopt;
  return jpeg_decode_frame(std::span<const uint8_t>(loop.bytes.data() + start, end - start),
                           kCanvasWidth, kCanvasHeight);
}

}  // namespace tolvera
