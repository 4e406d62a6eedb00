#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/vcam/frame.hpp"
#include "support/jpeg_fixture.hpp"

namespace tolvera {
namespace {

VcamFrame solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  VcamFrame f = vcam_frame_blank(w, h);
  for (size_t i = 0; i < f.bytes.size(); i += 4) {
    f.bytes[i] = b;
    f.bytes[i + 1] = g;
    f.bytes[i + 2] = r;
    f.bytes[i + 3] = a;
  }
  return f;
}

uint32_t pixel(const VcamFrame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = f.bytes.data() + 4 * (size_t{y} * f.width + x);
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

TEST(VcamFrame, Nv12OfUniformFrames) {
  struct Case {
    uint8_t r, g, b, y, u, v;
  } cases[] = {{255, 255, 255, 235, 127, 128},
               {0, 0, 0, 16, 128, 128},
               {255, 0, 0, 63, 102, 240},
               {0x0B, 0x0B, 0x0F, 26, 130, 128}};
  for (const Case& c : cases) {
    auto nv12 = bgra_to_nv12(solid(4, 2, c.r, c.g, c.b));
    ASSERT_EQ(nv12.size(), 12u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(nv12[i], c.y) << int(c.r) << "," << int(c.g);
    for (int i = 8; i < 12; i += 2) {
      EXPECT_EQ(nv12[i], c.u) << int(c.r) << "," << int(c.g);
      EXPECT_EQ(nv12[i + 1], c.v) << int(c.r) << "," << int(c.g);
    }
  }
}

TEST(VcamFrame, Nv12ChromaTruncatesTheBlockAverage) {
  VcamFrame f = solid(2, 2, 2, 0, 0);
  f.bytes[2] = 1;  // red 1, 2, 2, 2 averages to 1
  auto nv12 = bgra_to_nv12(f);
  // With R = 1: U = ((-26 + 128) >> 8) + 128, V = ((112 + 128) >> 8) + 128.
  EXPECT_EQ(nv12[4], 128);
  EXPECT_EQ(nv12[5], 128);
  auto two = bgra_to_nv12(solid(2, 2, 2, 0, 0));
  EXPECT_EQ(two[5], 129);  // a rounded average (2) would have given this
}

TEST(VcamFrame, Nv12OfOddSizesStaysInsideItsBuffers) {
  auto nv12 = bgra_to_nv12(solid(3, 3, 255, 255, 255));
  EXPECT_EQ(nv12.size(), 13u);
}

TEST(VcamFrame, ScaleToOwnSizeCopiesBytesAlphaIncluded) {
  VcamFrame f = solid(5, 3, 10, 20, 30, 7);
  f.bytes[5] = 99;
  EXPECT_EQ(frame_scale_cover(f, 5, 3).bytes, f.bytes);
}

TEST(VcamFrame, ScaleCoverCropsEvenly) {
  // 640 x 480 -> 1280 x 720: s = 2, 60 source rows cropped at top and bottom, none at the sides.
  VcamFrame f = vcam_frame_blank(640, 480);
  for (uint32_t y = 0; y < 480; ++y) {
    for (uint32_t x = 0; x < 640; ++x) {
      uint8_t* p = f.bytes.data() + 4 * (y * 640 + x);
      p[0] = static_cast<uint8_t>(x % 256);
      p[1] = static_cast<uint8_t>(y / 2);
    }
  }
  VcamFrame out = frame_scale_cover(f, 1280, 720);
  ASSERT_EQ(out.bytes.size(), 1280u * 720 * 4);
  // Row 0 samples source row 59.75: 29 x 0.25 + 30 x 0.75 + 0.5 -> 30.
  EXPECT_EQ(out.bytes[1], 30);
  // Row 719 samples 419.25: rows 419 and 420 hold 209 and 210 -> 209.
  EXPECT_EQ(out.bytes[4 * (719 * 1280) + 1], 209);
  // Columns: the first samples source column 0, the last column 639.
  EXPECT_EQ(out.bytes[0], 0);
  EXPECT_EQ(out.bytes[4 * 1279], 639 % 256);
  EXPECT_EQ(out.bytes[3], 255);
}

TEST(VcamFrame, ScaleOfNothingIsAllZero) {
  VcamFrame empty;
  VcamFrame out = frame_scale_cover(empty, 1280, 720);
  ASSERT_EQ(out.bytes.size(), 1280u * 720 * 4);
  EXPECT_EQ(std::count(out.bytes.begin(), out.bytes.end(), 0), long(out.bytes.size()));
  EXPECT_TRUE(frame_scale_cover(solid(4, 4, 1, 2, 3), 0, 8).bytes.empty());
}

// The conversions as their formulas read, one pixel at a time: the fast paths must give
// exactly these bytes for any size, content and order of calls.
VcamFrame noise(uint32_t w, uint32_t h, uint32_t seed) {
  VcamFrame f = vcam_frame_blank(w, h);
  for (size_t i = 0; i < f.bytes.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Runs of 0 and 255 beside arbitrary bytes, so sums reach both ends of their ranges.
    uint8_t byte = static_cast<uint8_t>(seed >> 24);
    f.bytes[i] = (seed >> 8) % 4 == 0 ? (byte & 1) * 255 : byte;
  }
  return f;
}

VcamFrame reference_scale_cover(const VcamFrame& src, uint32_t W, uint32_t H) {
  VcamFrame out = vcam_frame_blank(W, H);
  uint32_t w = src.width, h = src.height;
  float s = std::max(float(H) / float(h), float(W) / float(w));
  float ox = (float(w) - float(W) / s) * 0.5f;
  float oy = (float(h) - float(H) / s) * 0.5f;
  for (uint32_t v = 0; v < H; ++v) {
    for (uint32_t u = 0; u < W; ++u) {
      float sy = std::clamp((float(v) + 0.5f) / s + oy - 0.5f, 0.0f, float(h - 1));
      float sx = std::clamp((float(u) + 0.5f) / s + ox - 0.5f, 0.0f, float(w - 1));
      auto y0 = uint32_t(std::floor(sy)), x0 = uint32_t(std::floor(sx));
      uint32_t y1 = std::min(y0 + 1, h - 1), x1 = std::min(x0 + 1, w - 1);
      float fy = sy - float(y0), fx = sx - float(x0);
      auto at = [&](uint32_t x, uint32_t y, int ch) {
        return float(src.bytes[4 * (size_t{y} * w + x) + ch]);
      };
      uint8_t* px = out.bytes.data() + 4 * (size_t{v} * W + u);
      for (int ch = 0; ch < 3; ++ch) {
        float value = (at(x0, y0, ch) * (1 - fx) + at(x1, y0, ch) * fx) * (1 - fy) +
                      (at(x0, y1, ch) * (1 - fx) + at(x1, y1, ch) * fx) * fy + 0.5f;
        px[ch] = uint8_t(std::clamp(value, 0.0f, 255.0f));
      }
      px[3] = 255;
    }
  }
  return out;
}

std::vector<uint8_t> reference_nv12(const VcamFrame& f) {
  uint32_t w = f.width, h = f.height;
  std::vector<uint8_t> out(nv12_size(w, h));
  auto at = [&](uint32_t x, uint32_t y, int ch) { return int(f.bytes[4 * (y * w + x) + ch]); };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      out[y * w + x] =
          uint8_t(((47 * at(x, y, 2) + 157 * at(x, y, 1) + 16 * at(x, y, 0) + 128) >> 8) + 16);
    }
  }
  for (uint32_t y = 0; y + 1 < h; y += 2) {
    for (uint32_t x = 0; x + 1 < w; x += 2) {
      int mean[3];
      for (int ch = 0; ch < 3; ++ch) {
        mean[ch] = (at(x, y, ch) + at(x + 1, y, ch) + at(x, y + 1, ch) + at(x + 1, y + 1, ch)) / 4;
      }
      size_t uv = size_t{w} * h + (y / 2) * w + x;
      out[uv] = uint8_t(
          std::clamp(((112 * mean[0] - 26 * mean[2] - 87 * mean[1] + 128) >> 8) + 128, 0, 255));
      out[uv + 1] = uint8_t(
          std::clamp(((112 * mean[2] - 102 * mean[1] - 10 * mean[0] + 128) >> 8) + 128, 0, 255));
    }
  }
  return out;
}

TEST(VcamFrame, ConversionsGiveTheFormulasBytesAtEverySize) {
  struct Case {
    uint32_t w, h, W, H;
  } cases[] = {
      {1920, 1080, 1280, 720},  // the webcam's usual downscale
      {640, 480, 1280, 720},    // upscale, rows cropped
      {1280, 720, 320, 180},    // the preview
      {480, 640, 1280, 720},    // portrait, most rows cropped
      {1280, 720, 1279, 719},   // barely smaller
      {37, 23, 61, 17},         // odd sizes, columns cropped
      {1, 1, 9, 5},             // one source pixel: both taps the same
      {1, 7, 5, 1},
      {3, 2, 1, 1},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    // Two different frames of one size in a row, so nothing from the first shows in the second
    // (the largest size once: the instrumented build's reference takes seconds for it).
    const int rounds = c.w * c.h > 1280 * 720 ? 1 : 2;
    for (int round = 0; round < rounds; ++round) {
      VcamFrame src = noise(c.w, c.h, seed++);
      ASSERT_EQ(bgra_to_nv12(src), reference_nv12(src)) << c.w << "x" << c.h;
      std::vector<uint8_t> bgr = bgra_to_bgr24(src);
      size_t row = bgr24_row_bytes(c.w);
      for (uint32_t y = 0; y < c.h; ++y) {
        for (uint32_t x = 0; x < c.w; ++x) {
          for (int ch = 0; ch < 3; ++ch) {
            ASSERT_EQ(bgr[y * row + 3 * x + ch], src.bytes[4 * (size_t{y} * c.w + x) + ch]);
          }
        }
      }
    }
  }
}

// Smooth pictures (a sampling position off by a fraction of a pixel changes them by a level
// or two): reducing (libyuv) stays within three levels of the bilinear formula, enlarging is
// the formula exactly, and a reused buffer gives the same bytes as a fresh one.
VcamFrame gradient(uint32_t w, uint32_t h, uint32_t seed) {
  VcamFrame f = vcam_frame_blank(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = f.bytes.data() + 4 * (size_t{y} * w + x);
      p[0] = static_cast<uint8_t>((x * 255) / std::max(w - 1, 1u));
      p[1] = static_cast<uint8_t>((y * 255) / std::max(h - 1, 1u));
      p[2] = static_cast<uint8_t>(((x + y + seed) * 97 / std::max(w + h, 1u)) % 256);
      p[3] = 255;
    }
  }
  return f;
}

TEST(VcamFrame, ScaleCoverFollowsTheBilinearFormula) {
  struct Case {
    uint32_t w, h, W, H;
  } cases[] = {
      {1920, 1080, 1280, 720},  // the webcam's usual downscale
      {1920, 1080, 960, 540},   // the delay history
      {640, 480, 1280, 720},    // upscale, rows cropped
      {1280, 720, 320, 180},    // the preview
      {480, 640, 1280, 720},    // portrait, most rows cropped
      {1280, 720, 1279, 719},   // barely smaller
      {37, 23, 61, 17},         // odd sizes, columns cropped
      {1, 1, 9, 5},             // one source pixel
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    VcamFrame src = gradient(c.w, c.h, seed++);
    VcamFrame want = reference_scale_cover(src, c.W, c.H);
    VcamFrame got = frame_scale_cover(src, c.W, c.H);
    ASSERT_EQ(got.bytes.size(), want.bytes.size());
    int worst = 0;
    for (size_t i = 0; i < got.bytes.size(); ++i) {
      worst = std::max(worst, std::abs(int(got.bytes[i]) - int(want.bytes[i])));
    }
    bool reducing = c.W <= c.w && c.H <= c.h;
    EXPECT_LE(worst, reducing ? 3 : 0) << c.w << "x" << c.h << " -> " << c.W << "x" << c.H;
    VcamFrame reused = noise(c.W, c.H, seed++);
    frame_scale_cover_into(src, c.W, c.H, reused);
    EXPECT_EQ(reused.bytes, got.bytes) << c.w << "x" << c.h << " -> " << c.W << "x" << c.H;
  }
}

TEST(VcamFrame, Bgr24RowsArePaddedToFourBytes) {
  auto bgr = bgra_to_bgr24(solid(2, 2, 3, 2, 1));
  std::vector<uint8_t> row = {1, 2, 3, 1, 2, 3, 0, 0};
  ASSERT_EQ(bgr.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(bgr.begin(), bgr.begin() + 8), row);
  EXPECT_EQ(std::vector<uint8_t>(bgr.begin() + 8, bgr.end()), row);
  EXPECT_EQ(bgr24_row_bytes(1280), 3840u);
}

TEST(VcamFrame, DecodesEveryWebcamFormatAndRefusesShortBuffers) {
  struct Case {
    const char* format;
    std::vector<uint8_t> bytes;
    uint32_t w, h;
    std::optional<uint32_t> first;  // first pixel 0xRRGGBB, absent when refused
  } cases[] = {
      {"YUYV", {235, 128, 16, 128}, 2, 1, 0xFFFFFF},
      {"YUYV", {235, 128, 16, 128, 0, 0}, 3, 1, std::nullopt},  // odd width
      {"YUYV", {235, 128, 16}, 2, 1, std::nullopt},             // one byte short
      {"NV12", {16, 16, 16, 16, 128, 128}, 2, 2, 0x000000},
      {"NV12", {16, 16, 16, 16, 128, 128, 16, 16}, 2, 3, std::nullopt},  // odd height
      {"NV12", {16, 16, 16, 16, 128}, 2, 2, std::nullopt},
      {"GRAY", {7, 8}, 2, 1, 0x070707},
      {"GRAY", {7}, 2, 1, std::nullopt},
      {"RAWRGB", {1, 2, 3}, 1, 1, 0x010203},
      {"RAWBGR", {1, 2, 3}, 1, 1, 0x030201},
      {"RAWBGR", {1, 2}, 1, 1, std::nullopt},
      {"gray", {7, 8}, 2, 1, std::nullopt},
      {"MJPEG", {0xFF, 0xD8, 0xFF, 0}, 0, 0, std::nullopt},
      {"BGRA", {1, 2, 3, 4}, 1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    // Exact-size buffers, so a read past the end shows under the sanitizers.
    auto frame = decode_webcam_frame(c.format, c.bytes, c.w, c.h);
    ASSERT_EQ(frame.has_value(), c.first.has_value()) << c.format << " " << c.bytes.size();
    if (!frame) continue;
    EXPECT_EQ(frame->bytes.size(), size_t{c.w} * c.h * 4);
    EXPECT_EQ(pixel(*frame, 0, 0), *c.first) << c.format;
    EXPECT_EQ(frame->bytes[3], 255);
  }
}

TEST(VcamFrame, DecodesJpegColourAndGrey) {
  auto red = jpeg_decode_frame(test::solid_jpeg(17, 9, 250, 10, 10), kCanvasWidth, kCanvasHeight);
  ASSERT_TRUE(red);
  EXPECT_EQ(red->width, 17u);
  EXPECT_EQ(red->height, 9u);
  const uint8_t* p = red->bytes.data() + 4 * (4 * 17 + 8);
  EXPECT_NEAR(p[2], 250, 4);
  EXPECT_NEAR(p[1], 10, 4);
  EXPECT_EQ(p[3], 255);
  auto grey = decode_webcam_frame("MJPEG", test::solid_jpeg(8, 8, 90, 0, 0, true), 0, 0);
  ASSERT_TRUE(grey);
  for (size_t i = 0; i < grey->bytes.size(); i += 4) {
    EXPECT_EQ(grey->bytes[i], grey->bytes[i + 1]);
    EXPECT_EQ(grey->bytes[i + 1], grey->bytes[i + 2]);
  }
  auto jpeg = test::solid_jpeg(8, 8, 1, 2, 3);
  jpeg.resize(jpeg.size() / 2);
  EXPECT_FALSE(jpeg_decode_frame(jpeg, kCanvasWidth, kCanvasHeight));
}

// `jpeg` with its frame header declaring w x h: the image data stays what it was.
std::vector<uint8_t> declaring(std::vector<uint8_t> jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(h);
      jpeg[i + 7] = static_cast<uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(w);
      break;
    }
  }
  return jpeg;
}

TEST(VcamFrame, JpegIsDecodedAtMostAtTheSizeItIsShown) {
  struct Case {
    int w, h;
    uint32_t out_w, out_h;
  } cases[] = {
      {2560, 1440, 1280, 720},  // halved in the decoder
      {1920, 1080, 1440, 810},  // 3/4: the least reduction that still covers 1280 x 720
      {640, 360, 640, 360},     // never enlarged
      {4000, 400, 4000, 400},   // too low to cover: kept whole, within the bound
  };
  for (const Case& c : cases) {
    auto frame =
        jpeg_decode_frame(test::solid_jpeg(c.w, c.h, 30, 200, 90), kCanvasWidth, kCanvasHeight);
    ASSERT_TRUE(frame) << c.w << "x" << c.h;
    EXPECT_EQ(frame->width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(frame->height, c.out_h) << c.w << "x" << c.h;
    ASSERT_EQ(frame->bytes.size(), size_t{c.out_w} * c.out_h * 4);
    EXPECT_NEAR(frame->bytes[frame->bytes.size() / 2 + 1], 200, 4);
  }
}

TEST(VcamFrame, OverLargeDeclaredJpegIsRefusedBeforeAnyAllocation) {
  const std::vector<uint8_t> small = test::solid_jpeg(16, 16, 1, 2, 3);
  // Even at 1/8 these would hold more than four canvases (2048 x 2048, 2048 x 320), or they
  // are over the decoder's limit.
  const std::pair<uint16_t, uint16_t> sizes[] = {{16384, 16384}, {16384, 2560}, {65535, 16}};
  for (auto [w, h] : sizes) {
    VcamFrame out;
    EXPECT_FALSE(jpeg_decode_frame_into(declaring(small, w, h), kCanvasWidth, kCanvasHeight, out))
        << w << "x" << h;
    EXPECT_EQ(out.bytes.capacity(), 0u) << w << "x" << h;
  }
  // Within the bound, the missing data is still an error.
  EXPECT_FALSE(jpeg_decode_frame(declaring(small, 10240, 5760), kCanvasWidth, kCanvasHeight));
  EXPECT_TRUE(jpeg_decode_frame(declaring(small, 16, 16), kCanvasWidth, kCanvasHeight));
}

TEST(VcamFrame, BadgeOnTheIdleCanvas) {
  VcamFrame f = solid(1280, 720, 0x0B, 0x0B, 0x0F);
  canvas_draw_camera_badge(f, 640, 360, 180, 0x34343A);
  EXPECT_EQ(pixel(f, 550, 360), 0x34343Au);  // the square runs 550..729 x 270..449
  EXPECT_EQ(pixel(f, 729, 300), 0x34343Au);
  EXPECT_EQ(pixel(f, 730, 300), 0x0B0B0Fu);
  EXPECT_EQ(pixel(f, 600, 269), 0x0B0B0Fu);
  EXPECT_EQ(pixel(f, 550, 270), 0x0B0B0Fu);  // rounded corner
  EXPECT_EQ(pixel(f, 594, 300), 0xFFFFFFu);  // the bar: columns 594-614, rows 300-419
  EXPECT_EQ(pixel(f, 614, 419), 0xFFFFFFu);
  EXPECT_EQ(pixel(f, 593, 300), 0x34343Au);
  EXPECT_EQ(pixel(f, 594, 420), 0x34343Au);
}

TEST(VcamFrame, BadgeAtTheEdgeDrawsOnlyWhatShows) {
  VcamFrame f = solid(40, 30, 0, 0, 0);
  canvas_draw_camera_badge(f, 2, 3, 180, 0x123456);
  canvas_draw_camera_badge(f, 39, 29, 60, 0x123456);
  canvas_fill_white_rect(f, -5, -5, 1000, 1);
  EXPECT_EQ(f.bytes.size(), 40u * 30 * 4);
  EXPECT_EQ(pixel(f, 39, 0), 0xFFFFFFu);
}

}  // namespace
}  // namespace tolvera
