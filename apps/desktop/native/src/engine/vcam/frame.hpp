#pragma once
// The camera pipeline's picture and everything that makes, draws into, scales or converts
// one. Every operation is a pure function: no shared state, no lock, no log; any thread.
//
// Scaling and the webcam and YUYV conversions are libyuv's (SIMD, integer arithmetic); the
// drawing and the NV12 conversion are fixed integer and float formulas, compiled with
// -ffp-contract=off so that they give the same bytes on every machine.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tolvera {

// The camera's picture: every input is shown at this size.
inline constexpr uint32_t kCanvasWidth = 1280;
inline constexpr uint32_t kCanvasHeight = 720;

// B, G, R, A per pixel, rows top-down, stride exactly 4 x width.
struct VcamFrame {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A frame of width x height zero bytes.
VcamFrame vcam_frame_blank(uint32_t width, uint32_t height);

// Colours are 0xRRGGBB. Callers keep (x, y) inside the frame.
void canvas_put_pixel(VcamFrame& frame, uint32_t x, uint32_t y, uint32_t colour);
// The half-open rectangle [x0, x1) x [y0, y1), clipped to the frame.
void canvas_fill_white_rect(VcamFrame& frame, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// A rounded square of side `size` (at least 2) centred on (cx, cy) with a white camera glyph.
void canvas_draw_camera_badge(VcamFrame& frame, int32_t cx, int32_t cy, uint32_t size,
                              uint32_t colour);

// Bilinear scale that fills the whole target and crops the overflow evenly (the centred part
// of the source with the target's aspect is scaled onto the whole target). Reducing is
// libyuv's (alpha scaled like the colours); enlarging evaluates the float formula exactly
// (alpha 255).
VcamFrame frame_scale_cover(const VcamFrame& src, uint32_t width, uint32_t height);
// The same into `out`, reusing its buffer (nothing is allocated once it has the size).
void frame_scale_cover_into(const VcamFrame& src, uint32_t width, uint32_t height, VcamFrame& out);

// BT.709 limited range; width x height x 3 / 2 bytes (odd edges are left out of the chroma).
std::vector<uint8_t> bgra_to_nv12(const VcamFrame& frame);
// Into `out`, which holds at least nv12_size(width, height) bytes.
void bgra_to_nv12_into(const VcamFrame& frame, std::span<uint8_t> out);
inline uint64_t nv12_size(uint32_t width, uint32_t height) {
  uint64_t pixels = uint64_t{width} * height;
  return pixels + pixels / 2;
}

// Packed 4:2:2 (Y0 U Y1 V), BT.601 limited range as webcams give it (chroma of each pixel
// pair), rows `row_bytes` apart
// (at least 2 x width, the rest zero). Does nothing unless the width is even and `out` holds
// row_bytes x height bytes.
void bgra_to_yuyv_into(const VcamFrame& frame, uint32_t row_bytes, std::span<uint8_t> out);

// Rows of 3 x width bytes rounded up to a multiple of 4, padding zero.
std::vector<uint8_t> bgra_to_bgr24(const VcamFrame& frame);
uint32_t bgr24_row_bytes(uint32_t width);

std::optional<VcamFrame> rgb24_to_frame(std::span<const uint8_t> bytes, uint32_t width,
                                        uint32_t height);
// One complete JPEG image (at most 16384 pixels each way) for a picture shown at
// shown_width x shown_height: a larger image is scaled down in the decoder to the least size
// that still covers that, and one that would still hold more than kJpegMaxShownRatio times its
// pixels is refused from its header, before anything is allocated or decoded. Absent on any
// decoder error.
inline constexpr uint32_t kJpegMaxShownRatio = 4;
std::optional<VcamFrame> jpeg_decode_frame(std::span<const uint8_t> bytes, uint32_t shown_width,
                                           uint32_t shown_height);
// The same into `out`, reusing its buffer; false (and `out` unspecified) on any error.
bool jpeg_decode_frame_into(std::span<const uint8_t> bytes, uint32_t shown_width,
                            uint32_t shown_height, VcamFrame& out);
// A raw webcam buffer in "MJPEG", "YUYV", "NV12", "GRAY", "RAWRGB" or "RAWBGR"; absent for
// another format or a buffer too short for the size. Images are bounded by the canvas.
std::optional<VcamFrame> decode_webcam_frame(std::string_view format,
                                             std::span<const uint8_t> bytes, uint32_t width,
                                             uint32_t height);
// The same into `out`, reusing its buffer (nothing is allocated once it has the size); false
// (and `out` unspecified) where the above is absent.
bool decode_webcam_frame_into(std::string_view format, std::span<const uint8_t> bytes,
                              uint32_t width, uint32_t height, VcamFrame& out);

}  // namespace tolvera
