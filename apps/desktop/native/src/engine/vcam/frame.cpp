#include "engine/vcam/frame.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvera {
namespace {

constexpr uint32_t kJpegMaxSide = 16384;

uint8_t clamp_u8(int32_t v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

uint64_t frame_bytes(uint32_t width, uint32_t height) {
  return uint64_t{width} * height * 4;
}

// BT.601 limited range, rounded (4640 = 298 x 16 - 128).
inline void yuv_to_bgra(int32_t y, int32_t u, int32_t v, uint8_t* px) {
  int32_t c = 298 * y;
  int32_t d = u - 128;
  int32_t e = v - 128;
  px[0] = clamp_u8((c + 516 * d - 4640) >> 8);
  px[1] = clamp_u8((c - 100 * d - 208 * e - 4640) >> 8);
  px[2] = clamp_u8((c + 409 * e - 4640) >> 8);
  px[3] = 255;
}

std::optional<VcamFrame> decode_yuyv(std::span<const uint8_t> in, uint32_t w, uint32_t h) {
  if (w % 2 != 0 || in.size() < uint64_t{w} * h * 2) return std::nullopt;
  VcamFrame out = vcam_frame_blank(w, h);
  size_t groups = size_t{w} * h / 2;
  for (size_t j = 0; j < groups; ++j) {
    const uint8_t* g = in.data() + 4 * j;
    yuv_to_bgra(g[0], g[1], g[3], out.bytes.data() + 8 * j);
    yuv_to_bgra(g[2], g[1], g[3], out.bytes.data() + 8 * j + 4);
  }
  return out;
}

std::optional<VcamFrame> decode_nv12(std::span<const uint8_t> in, uint32_t w, uint32_t h) {
  if (w % 2 != 0 || h % 2 != 0 || in.size() < uint64_t{w} * h * 3 / 2) return std::nullopt;
  VcamFrame out = vcam_frame_blank(w, h);
  const uint8_t* uv_plane = in.data() + size_t{w} * h;
  uint8_t* px = out.bytes.data();
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = in.data() + size_t{y} * w;
    const uint8_t* uv = uv_plane + size_t{y / 2} * w;
    for (uint32_t x = 0; x < w; ++x, px += 4) {
      uint32_t ux = x & ~1U;
      yuv_to_bgra(row[x], uv[ux], uv[ux + 1], px);
    }
  }
  return out;
}

std::optional<VcamFrame> decode_gray(std::span<const uint8_t> in, uint32_t w, uint32_t h) {
  if (in.size() < uint64_t{w} * h) return std::nullopt;
  VcamFrame out = vcam_frame_blank(w, h);
  size_t n = size_t{w} * h;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* px = out.bytes.data() + 4 * i;
    px[0] = px[1] = px[2] = in[i];
    px[3] = 255;
  }
  return out;
}

// One output pixel of the cover scaler: the four bytes side by side, each lane doing the same
// single-precision operations, in the same order, as one channel alone would (alpha is computed
// and then replaced by 255).
#if defined(__SSE2__)
inline __m128 load_f4(const uint8_t* p) {
  int32_t word = 0;
  std::memcpy(&word, p, sizeof word);
  const __m128i zero = _mm_setzero_si128();
  __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
  return _mm_cvtepi32_ps(wide);
}

inline void bilinear_pixel(const uint8_t* r0, const uint8_t* r1, size_t a, size_t b, float fx,
                           float fy, uint8_t* px) {
  float gx = 1.0f - fx;
  float gy = 1.0f - fy;
  __m128 vgx = _mm_set1_ps(gx);
  __m128 vfx = _mm_set1_ps(fx);
  __m128 top = _mm_add_ps(_mm_mul_ps(load_f4(r0 + a), vgx), _mm_mul_ps(load_f4(r0 + b), vfx));
  __m128 bottom = _mm_add_ps(_mm_mul_ps(load_f4(r1 + a), vgx), _mm_mul_ps(load_f4(r1 + b), vfx));
  __m128 value =
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(top, _mm_set1_ps(gy)), _mm_mul_ps(bottom, _mm_set1_ps(fy))),
                 _mm_set1_ps(0.5f));
  value = _mm_min_ps(_mm_max_ps(value, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  __m128i ints = _mm_cvttps_epi32(value);
  ints = _mm_packus_epi16(_mm_packs_epi32(ints, ints), ints);
  uint32_t word = static_cast<uint32_t>(_mm_cvtsi128_si32(ints)) | 0xFF000000u;
  std::memcpy(px, &word, sizeof word);
}
#else
inline void bilinear_pixel(const uint8_t* r0, const uint8_t* r1, size_t a, size_t b, float fx,
                           float fy, uint8_t* px) {
  float gx = 1.0f - fx;
  float gy = 1.0f - fy;
  for (int ch = 0; ch < 3; ++ch) {
    float top = static_cast<float>(r0[a + ch]) * gx + static_cast<float>(r0[b + ch]) * fx;
    float bottom = static_cast<float>(r1[a + ch]) * gx + static_cast<float>(r1[b + ch]) * fx;
    float value = top * gy + bottom * fy + 0.5f;
    px[ch] = static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
  }
  px[3] = 255;
}
#endif

// Bilinear source coordinates of one target line, the same for every row or column.
struct Taps {
  std::vector<uint32_t> i0, i1;
  std::vector<float> f;
};

void cover_taps(uint32_t target, uint32_t source, float s, float offset, Taps& taps) {
  taps.i0.resize(target);
  taps.i1.resize(target);
  taps.f.resize(target);
  float last = static_cast<float>(source - 1);
  for (uint32_t t = 0; t < target; ++t) {
    float p = (static_cast<float>(t) + 0.5f) / s + offset - 0.5f;
    p = std::clamp(p, 0.0f, last);
    auto i0 = static_cast<uint32_t>(std::floor(p));
    taps.i0[t] = i0;
    taps.i1[t] = std::min(i0 + 1, source - 1);
    taps.f[t] = p - static_cast<float>(i0);
  }
}

// The taps of the last few scale shapes of this thread: the producer scales the same few shapes
// every frame, and rebuilding them would allocate each time.
struct TapsCache {
  struct Entry {
    uint32_t w = 0, h = 0, W = 0, H = 0;
    uint64_t used = 0;
    Taps cols, rows;
  };
  std::array<Entry, 6> entries;
  uint64_t tick = 0;

  const Entry& get(uint32_t w, uint32_t h, uint32_t W, uint32_t H, float s, float ox, float oy) {
    Entry* pick = &entries[0];
    for (Entry& e : entries) {
      if (e.used != 0 && e.w == w && e.h == h && e.W == W && e.H == H) {
        e.used = ++tick;
        return e;
      }
      if (e.used < pick->used) pick = &e;
    }
    cover_taps(W, w, s, ox, pick->cols);
    cover_taps(H, h, s, oy, pick->rows);
    pick->w = w;
    pick->h = h;
    pick->W = W;
    pick->H = H;
    pick->used = ++tick;
    return *pick;
  }
};

}  // namespace

VcamFrame vcam_frame_blank(uint32_t width, uint32_t height) {
  VcamFrame frame;
  frame.bytes.assign(frame_bytes(width, height), 0);
  frame.width = width;
  frame.height = height;
  return frame;
}

void canvas_put_pixel(VcamFrame& frame, uint32_t x, uint32_t y, uint32_t colour) {
  uint32_t offset = 4 * (y * frame.width + x);
  uint8_t* px = frame.bytes.data() + offset;
  px[0] = static_cast<uint8_t>(colour);
  px[1] = static_cast<uint8_t>(colour >> 8);
  px[2] = static_cast<uint8_t>(colour >> 16);
  px[3] = 255;
}

void canvas_fill_white_rect(VcamFrame& frame, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  int64_t width = frame.width;
  int64_t height = frame.height;
  int64_t row_end = std::min<int64_t>(y1, height);
  int64_t col_end = std::min<int64_t>(x1, width);
  for (int64_t y = std::max<int32_t>(y0, 0); y < row_end; ++y) {
    for (int64_t x = std::max<int32_t>(x0, 0); x < col_end; ++x) {
      std::memset(frame.bytes.data() + 4 * (y * width + x), 255, 4);
    }
  }
}

void canvas_draw_camera_badge(VcamFrame& frame, int32_t cx, int32_t cy, uint32_t size,
                              uint32_t colour) {
  auto half = static_cast<int64_t>(size / 2);
  auto r = static_cast<int64_t>(size / 5);
  auto c3 = static_cast<int32_t>(size / 3);
  for (int64_t dy = -half; dy < half; ++dy) {
    for (int64_t dx = -half; dx < half; ++dx) {
      int64_t ex = std::max<int64_t>(std::abs(dx) - (half - r), 0);
      int64_t ey = std::max<int64_t>(std::abs(dy) - (half - r), 0);
      int64_t x = cx + dx;
      int64_t y = cy + dy;
      if (ex * ex + ey * ey <= r * r && x >= 0 && y >= 0 && x < frame.width && y < frame.height) {
        canvas_put_pixel(frame, static_cast<uint32_t>(x), static_cast<uint32_t>(y), colour);
      }
    }
  }
  auto s = static_cast<int32_t>(size / 9 >= 3 ? size / 9 : 2);
  int32_t m = s / 2;
  auto ri = static_cast<int32_t>(r);
  canvas_fill_white_rect(frame, cx - ri - m, cy - c3, cx - ri + m + 1, cy + c3);
  for (int32_t k = 0; k <= c3; ++k) {
    int32_t x0 = cx - ri + (3 * k) / 4;
    int32_t x1 = x0 + (s | 1);
    canvas_fill_white_rect(frame, x0, cy - m - k, x1, cy + m + 1 - k);
    canvas_fill_white_rect(frame, x0, cy - m + k, x1, cy + m + 1 + k);
  }
}

void frame_scale_cover_into(const VcamFrame& src, uint32_t W, uint32_t H, VcamFrame& out) {
  out.width = W;
  out.height = H;
  if (W == src.width && H == src.height) {
    out.bytes.assign(src.bytes.begin(), src.bytes.end());
    return;
  }
  uint32_t w = src.width;
  uint32_t h = src.height;
  if (w == 0 || h == 0 || W == 0 || H == 0 || src.bytes.size() < frame_bytes(w, h)) {
    out.bytes.assign(frame_bytes(W, H), 0);
    return;
  }
  // Every byte is written below, so the buffer is only sized, not cleared.
  out.bytes.resize(frame_bytes(W, H));
  float s = std::max(static_cast<float>(H) / static_cast<float>(h),
                     static_cast<float>(W) / static_cast<float>(w));
  float ox = (static_cast<float>(w) - static_cast<float>(W) / s) * 0.5f;
  float oy = (static_cast<float>(h) - static_cast<float>(H) / s) * 0.5f;
  thread_local TapsCache cache;
  const TapsCache::Entry& taps = cache.get(w, h, W, H, s, ox, oy);
  const Taps& cols = taps.cols;
  const Taps& rows = taps.rows;
  const uint8_t* in = src.bytes.data();
  uint8_t* px = out.bytes.data();
  for (uint32_t v = 0; v < H; ++v) {
    const uint8_t* r0 = in + size_t{rows.i0[v]} * w * 4;
    const uint8_t* r1 = in + size_t{rows.i1[v]} * w * 4;
    float fy = rows.f[v];
    for (uint32_t u = 0; u < W; ++u, px += 4) {
      bilinear_pixel(r0, r1, size_t{cols.i0[u]} * 4, size_t{cols.i1[u]} * 4, cols.f[u], fy, px);
    }
  }
}

VcamFrame frame_scale_cover(const VcamFrame& src, uint32_t width, uint32_t height) {
  VcamFrame out;
  frame_scale_cover_into(src, width, height, out);
  return out;
}

void bgra_to_nv12_into(const VcamFrame& frame, std::span<uint8_t> out) {
  uint32_t w = frame.width;
  uint32_t h = frame.height;
  if (out.size() < nv12_size(w, h) || frame.bytes.size() < frame_bytes(w, h)) return;
  const uint8_t* in = frame.bytes.data();
  uint8_t* y_plane = out.data();
  size_t pixels = size_t{w} * h;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* px = in + 4 * i;
    y_plane[i] = static_cast<uint8_t>(((47 * px[2] + 157 * px[1] + 16 * px[0] + 128) >> 8) + 16);
  }
  uint8_t* uv_plane = out.data() + pixels;
  for (uint32_t y = 0; y + 1 < h; y += 2) {
    const uint8_t* top = in + size_t{y} * w * 4;
    const uint8_t* bottom = top + size_t{w} * 4;
    uint8_t* uv = uv_plane + size_t{y / 2} * w;
    for (uint32_t x = 0; x + 1 < w; x += 2) {
      const uint8_t* a = top + 4 * x;
      const uint8_t* b = bottom + 4 * x;
      int32_t bs = (a[0] + a[4] + b[0] + b[4]) / 4;
      int32_t gs = (a[1] + a[5] + b[1] + b[5]) / 4;
      int32_t rs = (a[2] + a[6] + b[2] + b[6]) / 4;
      uv[x] = clamp_u8(((112 * bs - 26 * rs - 87 * gs + 128) >> 8) + 128);
      uv[x + 1] = clamp_u8(((112 * rs - 102 * gs - 10 * bs + 128) >> 8) + 128);
    }
  }
}

std::vector<uint8_t> bgra_to_nv12(const VcamFrame& frame) {
  std::vector<uint8_t> out(nv12_size(frame.width, frame.height));
  bgra_to_nv12_into(frame, out);
  return out;
}

uint32_t bgr24_row_bytes(uint32_t width) {
  return (3 * width + 3) & ~3U;
}

std::vector<uint8_t> bgra_to_bgr24(const VcamFrame& frame) {
  uint32_t w = frame.width;
  size_t row = bgr24_row_bytes(w);
  std::vector<uint8_t> out(row * frame.height);
  if (frame.bytes.size() < frame_bytes(w, frame.height)) return out;
  for (uint32_t y = 0; y < frame.height; ++y) {
    const uint8_t* in = frame.bytes.data() + size_t{y} * w * 4;
    uint8_t* dst = out.data() + y * row;
    for (uint32_t x = 0; x < w; ++x, in += 4, dst += 3) {
      dst[0] = in[0];
      dst[1] = in[1];
      dst[2] = in[2];
    }
  }
  return out;
}

std::optional<VcamFrame> rgb24_to_frame(std::span<const uint8_t> bytes, uint32_t w, uint32_t h) {
  if (bytes.size() < uint64_t{w} * h * 3) return std::nullopt;
  VcamFrame out = vcam_frame_blank(w, h);
  size_t n = size_t{w} * h;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* px = out.bytes.data() + 4 * i;
    px[0] = bytes[3 * i + 2];
    px[1] = bytes[3 * i + 1];
    px[2] = bytes[3 * i];
    px[3] = 255;
  }
  return out;
}

std::optional<VcamFrame> jpeg_decode_frame(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) return std::nullopt;
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return std::nullopt;
  std::optional<VcamFrame> result;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(handle, bytes.data(), size, &w, &h, &subsamp, &colorspace) == 0 &&
      w > 0 && h > 0 && static_cast<uint32_t>(w) <= kJpegMaxSide &&
      static_cast<uint32_t>(h) <= kJpegMaxSide) {
    // Decoding straight to B, G, R, A (alpha 0xFF, grey replicated) gives the same pixels as
    // 8-bit R, G, B or grey samples converted afterwards, in one pass.
    VcamFrame frame = vcam_frame_blank(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    if (tjDecompress2(handle, bytes.data(), size, frame.bytes.data(), w, 0, h, TJPF_BGRA, 0) == 0) {
      result = std::move(frame);
    }
  }
  tjDestroy(handle);
  return result;
}

std::optional<VcamFrame> decode_webcam_frame(std::string_view format,
                                             std::span<const uint8_t> bytes, uint32_t w,
                                             uint32_t h) {
  if (format == "MJPEG") return jpeg_decode_frame(bytes);
  if (format == "YUYV") return decode_yuyv(bytes, w, h);
  if (format == "NV12") return decode_nv12(bytes, w, h);
  if (format == "GRAY") return decode_gray(bytes, w, h);
  if (format == "RAWRGB") return rgb24_to_frame(bytes, w, h);
  if (format == "RAWBGR") {
    auto frame = rgb24_to_frame(bytes, w, h);
    if (frame) {
      for (size_t i = 0; i + 4 <= frame->bytes.size(); i += 4) {
        std::swap(frame->bytes[i], frame->bytes[i + 2]);
      }
    }
    return frame;
  }
  return std::nullopt;
}

}  // namespace tolvera
