#include "scale_convert.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qcam {
namespace {

uint8_t clamp255(int32_t v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

bool known(uint32_t fourcc) {
  return fourcc == kFourccNv12 || fourcc == kFourccBgra;
}

uint8_t* row(uint8_t* plane, int64_t stride, uint64_t y) {
  return plane + static_cast<int64_t>(y) * stride;
}

void copy_rows(const PlaneSet& s, const PlaneSet& d) {
  uint64_t bytes = s.fourcc == kFourccNv12 ? s.width : uint64_t{s.width} * 4;
  for (uint32_t y = 0; y < s.height; ++y) {
    std::memcpy(row(d.plane0, d.stride0, y), row(s.plane0, s.stride0, y), bytes);
  }
  if (s.fourcc != kFourccNv12) return;
  for (uint32_t y = 0; y < s.height / 2; ++y) {
    std::memcpy(row(d.plane1, d.stride1, y), row(s.plane1, s.stride1, y), s.width);
  }
}

// Nearest source index with a centring offset, in unsigned 64-bit arithmetic.
uint32_t map_index(uint32_t i, uint32_t from, uint32_t to) {
  return static_cast<uint32_t>((uint64_t{i} * from + from / (2 * uint64_t{to})) / to);
}

struct Bgr {
  int32_t b, g, r;
};

Bgr source_bgr(const PlaneSet& s, uint32_t x, uint32_t y) {
  const uint8_t* p = row(s.plane0, s.stride0, y) + uint64_t{x} * 4;
  return {p[0], p[1], p[2]};
}

void to_bgra(const PlaneSet& s, const PlaneSet& d, const std::vector<uint32_t>& sx) {
  for (uint32_t y = 0; y < d.height; ++y) {
    uint32_t sy = map_index(y, s.height, d.height);
    uint8_t* out = row(d.plane0, d.stride0, y);
    for (uint32_t x = 0; x < d.width; ++x, out += 4) {
      if (s.fourcc == kFourccBgra) {
        std::memcpy(out, row(s.plane0, s.stride0, sy) + uint64_t{sx[x]} * 4, 3);
      } else {
        int32_t Y = row(s.plane0, s.stride0, sy)[sx[x]];
        const uint8_t* uv = row(s.plane1, s.stride1, sy / 2) + (sx[x] & ~1u);
        int32_t U = uv[0], V = uv[1];
        out[0] = clamp255((298 * Y + 541 * U - 73888) >> 8);
        out[1] = clamp255((298 * Y - 55 * U - 136 * V + 19808) >> 8);
        out[2] = clamp255((298 * Y + 459 * V - 63392) >> 8);
      }
      out[3] = 255;
    }
  }
}

void to_nv12_luma(const PlaneSet& s, const PlaneSet& d, const std::vector<uint32_t>& sx) {
  for (uint32_t y = 0; y < d.height; ++y) {
    uint32_t sy = map_index(y, s.height, d.height);
    uint8_t* out = row(d.plane0, d.stride0, y);
    for (uint32_t x = 0; x < d.width; ++x) {
      if (s.fourcc == kFourccNv12) {
        out[x] = row(s.plane0, s.stride0, sy)[sx[x]];
      } else {
        Bgr p = source_bgr(s, sx[x], sy);
        out[x] = static_cast<uint8_t>(
            std::min(255, ((47 * p.r + 157 * p.g + 16 * p.b + 128) >> 8) + 16));
      }
    }
  }
}

void to_nv12_chroma(const PlaneSet& s, const PlaneSet& d, const std::vector<uint32_t>& sx) {
  for (uint32_t j = 0; j < d.height / 2; ++j) {
    uint32_t r = map_index(2 * j, s.height, d.height);
    uint8_t* out = row(d.plane1, d.stride1, j);
    for (uint32_t k = 0; k < d.width / 2; ++k) {
      uint32_t c = sx[2 * k];
      if (s.fourcc == kFourccNv12) {
        const uint8_t* uv = row(s.plane1, s.stride1, r / 2) + (c & ~1u);
        out[2 * k] = uv[0];
        out[2 * k + 1] = uv[1];
        continue;
      }
      uint32_t c2 = c + 1 < s.width ? c + 1 : c;
      uint32_t r2 = r + 1 < s.height ? r + 1 : r;
      Bgr p[4] = {source_bgr(s, c, r), source_bgr(s, c2, r), source_bgr(s, c, r2),
                  source_bgr(s, c2, r2)};
      int32_t b = (p[0].b + p[1].b + p[2].b + p[3].b + 2) >> 2;
      int32_t g = (p[0].g + p[1].g + p[2].g + p[3].g + 2) >> 2;
      int32_t rr = (p[0].r + p[1].r + p[2].r + p[3].r + 2) >> 2;
      out[2 * k] = clamp255(((112 * b - 87 * g - 26 * rr + 128) >> 8) + 128);
      out[2 * k + 1] = clamp255(((112 * rr - 102 * g - 10 * b + 128) >> 8) + 128);
    }
  }
}

}  // namespace

PlaneSet PackedPlanes(uint32_t fourcc, uint32_t width, uint32_t height, uint8_t* bytes) {
  PlaneSet p{fourcc, width, height, bytes, 0, nullptr, 0};
  if (fourcc == kFourccNv12) {
    p.stride0 = width;
    p.plane1 = bytes + uint64_t{width} * height;
    p.stride1 = width;
  } else {
    p.stride0 = int64_t{width} * 4;
  }
  return p;
}

bool ScaleConvert(const PlaneSet& source, const PlaneSet& destination) {
  const PlaneSet& s = source;
  const PlaneSet& d = destination;
  if (!known(s.fourcc) || !known(d.fourcc) || s.width == 0 || s.height == 0 || d.width == 0 ||
      d.height == 0) {
    return false;
  }
  if (s.fourcc == d.fourcc && s.width == d.width && s.height == d.height) {
    copy_rows(s, d);
    return true;
  }
  std::vector<uint32_t> sx(d.width);
  for (uint32_t x = 0; x < d.width; ++x) sx[x] = map_index(x, s.width, d.width);
  if (d.fourcc == kFourccBgra) {
    to_bgra(s, d, sx);
  } else {
    to_nv12_luma(s, d, sx);
    to_nv12_chroma(s, d, sx);
  }
  return true;
}

}  // namespace qcam
