#include "engine/vcam/frame.hpp"

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvera {
namespace {

constexpr uint32_t kJpegMaxSide = 16384;
constexpr uint32_t kWebcamMaxSide = 16384;

// The size the decoder makes of a w x h image shown at W x H: the smallest of its reductions
// (down to 1/8) that still covers W x H, so the cover scaler after it never enlarges what it
// would have reduced; the image's own size when none does.
struct JpegScale {
  uint32_t width = 0, height = 0;
};

JpegScale jpeg_scale_for(int w, int h, uint32_t W, uint32_t H) {
  JpegScale best{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num >= f.denom) continue;
    auto sw = static_cast<uint32_t>(TJSCALED(w, f));
    auto sh = static_cast<uint32_t>(TJSCALED(h, f));
    if (sw >= W && sh >= H && uint64_t{sw} * sh < uint64_t{best.width} * best.height) {
      best = {sw, sh};
    }
  }
  return best;
}

uint8_t clamp_u8(int32_t v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

uint64_t frame_bytes(uint32_t width, uint32_t height) {
  return uint64_t{width} * height * 4;
}

// Bilinear source coordinates of one target axis, the same for every row or column: the two
// source indices (columns as byte offsets into a row), the weight f of the second and 1 - f.
struct AxisTaps {
  std::vector<uint32_t> i0, i1;
  std::vector<float> f, g;
};

void cover_taps(AxisTaps& taps, uint32_t target, uint32_t source, float s, float offset,
                uint32_t unit) {
  taps.i0.resize(target);
  taps.i1.resize(target);
  taps.f.resize(target);
  taps.g.resize(target);
  float last = static_cast<float>(source - 1);
  for (uint32_t t = 0; t < target; ++t) {
    float p = (static_cast<float>(t) + 0.5f) / s + offset - 0.5f;
    p = std::clamp(p, 0.0f, last);
    auto i0 = static_cast<uint32_t>(std::floor(p));
    taps.i0[t] = i0 * unit;
    taps.i1[t] = std::min(i0 + 1, source - 1) * unit;
    taps.f[t] = p - static_cast<float>(i0);
    taps.g[t] = 1.0f - taps.f[t];
  }
}

// What one scaling size needs besides the pixels, kept per thread so that a stream of frames
// of one size computes the taps once and allocates nothing: both axes' taps, the column
// weights laid out for the vector code, and two source rows widened to floats.
struct CoverPlan {
  uint32_t w = 0, h = 0, W = 0, H = 0;
  AxisTaps cols, rows;
  std::vector<float> col_weights;  // per target column: 1 - f four times, then f four times
  // Four lanes per source pixel and one zero pixel after the last: the second tap of a column
  // is always the pixel after the first, or the same pixel with weight 0 at the right edge,
  // where reading the zero pixel instead adds the same +0.
  std::vector<float> wide[2];
  uint32_t wide_row[2] = {};
  bool wide_valid[2] = {};
};

CoverPlan& cover_plan(uint32_t w, uint32_t h, uint32_t W, uint32_t H) {
  thread_local CoverPlan plan;
  if (plan.w != w || plan.h != h || plan.W != W || plan.H != H) {
    float s = std::max(static_cast<float>(H) / static_cast<float>(h),
                       static_cast<float>(W) / static_cast<float>(w));
    float ox = (static_cast<float>(w) - static_cast<float>(W) / s) * 0.5f;
    float oy = (static_cast<float>(h) - static_cast<float>(H) / s) * 0.5f;
    cover_taps(plan.cols, W, w, s, ox, 4);
    cover_taps(plan.rows, H, h, s, oy, 1);
    plan.col_weights.resize(size_t{W} * 8);
    for (uint32_t u = 0; u < W; ++u) {
      std::fill_n(plan.col_weights.begin() + u * 8, 4, plan.cols.g[u]);
      std::fill_n(plan.col_weights.begin() + u * 8 + 4, 4, plan.cols.f[u]);
    }
    for (auto& wide : plan.wide) wide.assign(size_t{w} * 4 + 4, 0.0f);
    plan.w = w, plan.h = h, plan.W = W, plan.H = H;
  }
  plan.wide_valid[0] = plan.wide_valid[1] = false;
  return plan;
}

// Source row `y` as floats in `slot`, taken over from the other slot when it already holds it.
const float* widened_row(CoverPlan& plan, const uint8_t* in, uint32_t y, int slot) {
  int other = 1 - slot;
  if (!(plan.wide_valid[slot] && plan.wide_row[slot] == y) && plan.wide_valid[other] &&
      plan.wide_row[other] == y) {
    std::swap(plan.wide[slot], plan.wide[other]);
    std::swap(plan.wide_row[slot], plan.wide_row[other]);
    std::swap(plan.wide_valid[slot], plan.wide_valid[other]);
  }
  float* wide = plan.wide[slot].data();
  if (!(plan.wide_valid[slot] && plan.wide_row[slot] == y)) {
    const uint8_t* row = in + size_t{y} * plan.w * 4;
    size_t n = size_t{plan.w} * 4;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
      __m128i low = _mm_unpacklo_epi8(bytes, zero);
      __m128i high = _mm_unpackhi_epi8(bytes, zero);
      _mm_storeu_ps(wide + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)));
      _mm_storeu_ps(wide + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)));
      _mm_storeu_ps(wide + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)));
      _mm_storeu_ps(wide + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero)));
    }
#endif
    for (; i < n; ++i) wide[i] = static_cast<float>(row[i]);
    plan.wide_row[slot] = y;
    plan.wide_valid[slot] = true;
  }
  return wide;
}

#if defined(__SSE2__)
// Both halves of the formula for one target pixel, truncated to four 32-bit lanes (alpha's is
// unused). The clamp to [0, 255] is left to the saturating packs after it: truncating first
// and saturating then gives the same bytes for any value that fits in 32 bits.
inline __m128i cover_pixel(const float* r0, const float* r1, const float* weights, __m128 gy,
                           __m128 fy) {
  __m128 g = _mm_loadu_ps(weights);
  __m128 f = _mm_loadu_ps(weights + 4);
  __m128 top = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(r0), g), _mm_mul_ps(_mm_loadu_ps(r0 + 4), f));
  __m128 bottom = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(r1), g), _mm_mul_ps(_mm_loadu_ps(r1 + 4), f));
  __m128 value =
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(top, gy), _mm_mul_ps(bottom, fy)), _mm_set1_ps(0.5f));
  return _mm_cvttps_epi32(value);
}
#endif

// One target row from the widened source rows r0 (weight 1 - fy) and r1 (weight fy); the
// products and sums are the formula's own, in its order, so results match it bit for bit.
// `ahead` and `ahead_bytes` are the source rows the next target row widens: they are fetched
// into the cache while this row computes, so widening them does not wait on memory.
void cover_row(const CoverPlan& plan, const float* r0, const float* r1, float gy, float fy,
               uint8_t* out, [[maybe_unused]] const uint8_t* ahead,
               [[maybe_unused]] size_t ahead_bytes) {
  const uint32_t* a = plan.cols.i0.data();
  const float* weights = plan.col_weights.data();
  const uint32_t W = plan.W;
  uint32_t u = 0;
#if defined(__SSE2__)
  const __m128 vg = _mm_set1_ps(gy);
  const __m128 vf = _mm_set1_ps(fy);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  size_t ahead_step = std::max<size_t>(64, (ahead_bytes / (W / 4 + 1) + 63) & ~size_t{63});
  size_t fetched = 0;
  for (; u + 4 <= W; u += 4) {
    for (size_t end = fetched + ahead_step; fetched < std::min(end, ahead_bytes); fetched += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead + fetched), _MM_HINT_T0);
    }
    const float* w = weights + size_t{u} * 8;
    __m128i p0 = cover_pixel(r0 + a[u], r1 + a[u], w, vg, vf);
    __m128i p1 = cover_pixel(r0 + a[u + 1], r1 + a[u + 1], w + 8, vg, vf);
    __m128i p2 = cover_pixel(r0 + a[u + 2], r1 + a[u + 2], w + 16, vg, vf);
    __m128i p3 = cover_pixel(r0 + a[u + 3], r1 + a[u + 3], w + 24, vg, vf);
    __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t{u} * 4), _mm_or_si128(bytes, alpha));
  }
#endif
  for (; u < W; ++u) {
    const float* w = weights + size_t{u} * 8;
    const float* p0 = r0 + a[u];
    const float* p1 = r1 + a[u];
    uint8_t* px = out + size_t{u} * 4;
    for (size_t ch = 0; ch < 3; ++ch) {
      float top = p0[ch] * w[ch] + p0[4 + ch] * w[4 + ch];
      float bottom = p1[ch] * w[ch] + p1[4 + ch] * w[4 + ch];
      float value = top * gy + bottom * fy + 0.5f;
      px[ch] = static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
    }
    px[3] = 255;
  }
}

#if defined(__SSE2__)
// ((47 R + 157 G + 16 B + 128) >> 8) of four pixels as 32-bit lanes.
inline __m128i luma4(const uint8_t* px) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k = _mm_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0);
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
  __m128 a = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), k));
  __m128 b = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), k));
  __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(even, odd), _mm_set1_epi32(128)), 8);
}

// The truncated means of B, G, R, A over two 2 x 2 blocks (four pixels of each row), as the
// 16-bit lanes B, G, R, A of the first block, then of the second.
inline __m128i block_means2(const uint8_t* top, const uint8_t* bottom) {
  const __m128i zero = _mm_setzero_si128();
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom));
  __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero));
  __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero));
  __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(left, right), _mm_unpackhi_epi64(left, right));
  return _mm_srli_epi16(sums, 2);
}

// (k . means + 128) >> 8, + 128 of four blocks given as two block_means2 results.
inline __m128i chroma4(__m128i m0, __m128i m1, __m128i k) {
  __m128 a = _mm_castsi128_ps(_mm_madd_epi16(m0, k));
  __m128 b = _mm_castsi128_ps(_mm_madd_epi16(m1, k));
  __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  __m128i sum = _mm_add_epi32(_mm_add_epi32(even, odd), _mm_set1_epi32(128));
  return _mm_add_epi32(_mm_srai_epi32(sum, 8), _mm_set1_epi32(128));
}
#endif

void nv12_luma(const uint8_t* in, uint8_t* y_plane, size_t pixels) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= pixels; i += 16) {
    const uint8_t* px = in + 4 * i;
    __m128i low = _mm_packs_epi32(luma4(px), luma4(px + 16));
    __m128i high = _mm_packs_epi32(luma4(px + 32), luma4(px + 48));
    __m128i y = _mm_add_epi8(_mm_packus_epi16(low, high), _mm_set1_epi8(16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_plane + i), y);
  }
#endif
  for (; i < pixels; ++i) {
    const uint8_t* px = in + 4 * i;
    y_plane[i] = static_cast<uint8_t>(((47 * px[2] + 157 * px[1] + 16 * px[0] + 128) >> 8) + 16);
  }
}

// The U, V pairs of one row of 2 x 2 blocks; `top` and `bottom` are the two source rows.
void nv12_chroma_row(const uint8_t* top, const uint8_t* bottom, uint8_t* uv, uint32_t w) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i ku = _mm_setr_epi16(112, -87, -26, 0, 112, -87, -26, 0);
  const __m128i kv = _mm_setr_epi16(-10, -102, 112, 0, -10, -102, 112, 0);
  for (; x + 8 <= w; x += 8) {
    __m128i m0 = block_means2(top + 4 * x, bottom + 4 * x);
    __m128i m1 = block_means2(top + 4 * x + 16, bottom + 4 * x + 16);
    __m128i u = chroma4(m0, m1, ku);
    __m128i v = chroma4(m0, m1, kv);
    __m128i pairs = _mm_packs_epi32(_mm_unpacklo_epi32(u, v), _mm_unpackhi_epi32(u, v));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(pairs, pairs));
  }
#endif
  for (; x + 1 < w; x += 2) {
    const uint8_t* a = top + 4 * x;
    const uint8_t* b = bottom + 4 * x;
    int32_t bs = (a[0] + a[4] + b[0] + b[4]) / 4;
    int32_t gs = (a[1] + a[5] + b[1] + b[5]) / 4;
    int32_t rs = (a[2] + a[6] + b[2] + b[6]) / 4;
    uv[x] = clamp_u8(((112 * bs - 26 * rs - 87 * gs + 128) >> 8) + 128);
    uv[x + 1] = clamp_u8(((112 * rs - 102 * gs - 10 * bs + 128) >> 8) + 128);
  }
}

// B, G, R of `pixels` pixels, alpha dropped; four at a time through two 64-bit words.
void bgr24_row(const uint8_t* in, uint8_t* out, uint32_t pixels) {
  uint32_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; x + 4 <= pixels; x += 4, in += 16, out += 12) {
      uint64_t p01, p23;
      std::memcpy(&p01, in, 8);
      std::memcpy(&p23, in + 8, 8);
      uint64_t lo = (p01 & 0xFFFFFFu) | ((p01 >> 8) & 0xFFFFFF000000u) | (p23 << 48);
      auto hi = static_cast<uint32_t>(((p23 >> 16) & 0xFFu) | ((p23 >> 24) & 0xFFFFFF00u));
      std::memcpy(out, &lo, 8);
      std::memcpy(out + 8, &hi, 4);
    }
  }
  for (; x < pixels; ++x, in += 4, out += 3) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
  }
}

// The exact float formula, vectorised (enlarging: libyuv's enlarging filter samples off by a
// row at the edges).
void scale_cover_formula(const VcamFrame& src, uint32_t W, uint32_t H, VcamFrame& out) {
  out.width = W;
  out.height = H;
  if (W == src.width && H == src.height) {
    out.bytes.assign(src.bytes.begin(), src.bytes.end());
    return;
  }
  uint32_t w = src.width;
  uint32_t h = src.height;
  if (w == 0 || h == 0 || W == 0 || H == 0) {
    out.bytes.assign(frame_bytes(W, H), 0);
    return;
  }
  // Every byte is written below.
  out.bytes.resize(frame_bytes(W, H));
  CoverPlan& plan = cover_plan(w, h, W, H);
  const uint8_t* in = src.bytes.data();
  size_t src_row = size_t{w} * 4;
  for (uint32_t v = 0; v < H; ++v) {
    const float* r0 = widened_row(plan, in, plan.rows.i0[v], 0);
    const float* r1 = widened_row(plan, in, plan.rows.i1[v], 1);
    // Rows only go down, so the next target row needs what lies after this one's second row.
    uint32_t next_first = v + 1 < H ? std::max(plan.rows.i0[v + 1], plan.rows.i1[v] + 1) : h;
    uint32_t next_last = v + 1 < H ? plan.rows.i1[v + 1] : 0;
    size_t ahead_bytes = next_first <= next_last ? (next_last - next_first + 1) * src_row : 0;
    cover_row(plan, r0, r1, plan.rows.g[v], plan.rows.f[v], out.bytes.data() + size_t{v} * W * 4,
              in + next_first * src_row, ahead_bytes);
  }
}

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
  if (w == 0 || h == 0 || W == 0 || H == 0 || src.bytes.size() < frame_bytes(w, h) ||
      w > INT32_MAX / 4 || W > INT32_MAX / 4 || h > INT32_MAX || H > INT32_MAX) {
    out.bytes.assign(frame_bytes(W, H), 0);
    return;
  }
  // The centred part of the source with the target's aspect, scaled whole onto the target.
  uint32_t crop_w = w;
  uint32_t crop_h = h;
  if (uint64_t{W} * h > uint64_t{H} * w) {
    crop_h = static_cast<uint32_t>(
        std::clamp<uint64_t>((uint64_t{H} * w * 2 + W) / (uint64_t{W} * 2), 1, h));
  } else {
    crop_w = static_cast<uint32_t>(
        std::clamp<uint64_t>((uint64_t{W} * h * 2 + H) / (uint64_t{H} * 2), 1, w));
  }
  if (crop_w < W || crop_h < H) {
    scale_cover_formula(src, W, H, out);
    return;
  }
  // Every byte is written below.
  out.bytes.resize(frame_bytes(W, H));
  const uint8_t* origin = src.bytes.data() + (size_t{(h - crop_h) / 2} * w + (w - crop_w) / 2) * 4;
  libyuv::ARGBScale(origin, static_cast<int>(w * 4), static_cast<int>(crop_w),
                    static_cast<int>(crop_h), out.bytes.data(), static_cast<int>(W * 4),
                    static_cast<int>(W), static_cast<int>(H), libyuv::kFilterBilinear);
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
  size_t pixels = size_t{w} * h;
  nv12_luma(in, out.data(), pixels);
  uint8_t* uv_plane = out.data() + pixels;
  for (uint32_t y = 0; y + 1 < h; y += 2) {
    const uint8_t* top = in + size_t{y} * w * 4;
    nv12_chroma_row(top, top + size_t{w} * 4, uv_plane + size_t{y / 2} * w, w);
  }
}

std::vector<uint8_t> bgra_to_nv12(const VcamFrame& frame) {
  std::vector<uint8_t> out(nv12_size(frame.width, frame.height));
  bgra_to_nv12_into(frame, out);
  return out;
}

void bgra_to_yuyv_into(const VcamFrame& frame, uint32_t row_bytes, std::span<uint8_t> out) {
  uint32_t w = frame.width;
  uint32_t h = frame.height;
  if (w % 2 != 0 || row_bytes < 2 * uint64_t{w} || out.size() < uint64_t{row_bytes} * h ||
      frame.bytes.size() < frame_bytes(w, h) || w > INT32_MAX / 4 || h > INT32_MAX ||
      row_bytes > INT32_MAX) {
    return;
  }
  libyuv::ARGBToYUY2(frame.bytes.data(), static_cast<int>(w * 4), out.data(),
                     static_cast<int>(row_bytes), static_cast<int>(w), static_cast<int>(h));
  if (row_bytes > 2 * w) {
    for (uint32_t y = 0; y < h; ++y) {
      std::fill_n(out.data() + size_t{y} * row_bytes + size_t{w} * 2, row_bytes - 2 * w,
                  uint8_t{0});
    }
  }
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
    bgr24_row(frame.bytes.data() + size_t{y} * w * 4, out.data() + y * row, w);
  }
  return out;
}

std::optional<VcamFrame> rgb24_to_frame(std::span<const uint8_t> bytes, uint32_t w, uint32_t h) {
  VcamFrame out;
  if (!decode_webcam_frame_into("RAWRGB", bytes, w, h, out)) return std::nullopt;
  return out;
}

bool jpeg_decode_frame_into(std::span<const uint8_t> bytes, uint32_t shown_width,
                            uint32_t shown_height, VcamFrame& out) {
  if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) return false;
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return false;
  bool decoded = false;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(handle, bytes.data(), size, &w, &h, &subsamp, &colorspace) == 0 &&
      w > 0 && h > 0 && static_cast<uint32_t>(w) <= kJpegMaxSide &&
      static_cast<uint32_t>(h) <= kJpegMaxSide) {
    JpegScale scale = jpeg_scale_for(w, h, shown_width, shown_height);
    uint64_t shown = std::max<uint64_t>(uint64_t{shown_width} * shown_height, 1);
    if (uint64_t{scale.width} * scale.height <= shown * kJpegMaxShownRatio) {
      // Decoding straight to B, G, R, A (alpha 0xFF, grey replicated) gives the same pixels as
      // 8-bit R, G, B or grey samples converted afterwards, in one pass. A decoder warning
      // fails the decode anyway, so it stops there rather than filling the rest of a damaged
      // or truncated image.
      out.width = scale.width;
      out.height = scale.height;
      out.bytes.resize(frame_bytes(out.width, out.height));
      decoded =
          tjDecompress2(handle, bytes.data(), size, out.bytes.data(), static_cast<int>(scale.width),
                        0, static_cast<int>(scale.height), TJPF_BGRA, TJFLAG_STOPONWARNING) == 0;
    }
  }
  tjDestroy(handle);
  return decoded;
}

std::optional<VcamFrame> jpeg_decode_frame(std::span<const uint8_t> bytes, uint32_t shown_width,
                                           uint32_t shown_height) {
  VcamFrame frame;
  if (!jpeg_decode_frame_into(bytes, shown_width, shown_height, frame)) return std::nullopt;
  return frame;
}

bool decode_webcam_frame_into(std::string_view format, std::span<const uint8_t> bytes, uint32_t w,
                              uint32_t h, VcamFrame& out) {
  if (format == "MJPEG") return jpeg_decode_frame_into(bytes, kCanvasWidth, kCanvasHeight, out);
  // libyuv takes sizes as int; a larger camera picture does not exist.
  if (w > kWebcamMaxSide || h > kWebcamMaxSide) return false;
  uint64_t pixels = uint64_t{w} * h;
  uint64_t needed = 0;
  using Convert = int (*)(const uint8_t*, int, uint8_t*, int, int, int);
  Convert convert = nullptr;
  int in_stride = 0;
  if (format == "YUYV") {
    if (w % 2 != 0) return false;
    needed = pixels * 2, in_stride = static_cast<int>(2 * w), convert = libyuv::YUY2ToARGB;
  } else if (format == "NV12") {
    if (w % 2 != 0 || h % 2 != 0) return false;
    needed = pixels * 3 / 2;
  } else if (format == "GRAY") {
    needed = pixels, in_stride = static_cast<int>(w), convert = libyuv::J400ToARGB;
  } else if (format == "RAWRGB") {
    needed = pixels * 3, in_stride = static_cast<int>(3 * w), convert = libyuv::RAWToARGB;
  } else if (format == "RAWBGR") {
    needed = pixels * 3, in_stride = static_cast<int>(3 * w), convert = libyuv::RGB24ToARGB;
  } else {
    return false;
  }
  if (bytes.size() < needed) return false;
  out.width = w;
  out.height = h;
  // Every byte is written by the conversion.
  out.bytes.resize(frame_bytes(w, h));
  auto iw = static_cast<int>(w);
  auto ih = static_cast<int>(h);
  if (convert == nullptr) {
    libyuv::NV12ToARGB(bytes.data(), iw, bytes.data() + pixels, iw, out.bytes.data(), 4 * iw, iw,
                       ih);
  } else {
    convert(bytes.data(), in_stride, out.bytes.data(), 4 * iw, iw, ih);
  }
  return true;
}

std::optional<VcamFrame> decode_webcam_frame(std::string_view format,
                                             std::span<const uint8_t> bytes, uint32_t w,
                                             uint32_t h) {
  VcamFrame out;
  if (!decode_webcam_frame_into(format, bytes, w, h, out)) return std::nullopt;
  return out;
}

}  // namespace tolvera
