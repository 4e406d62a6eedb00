#include "idle_card.hpp"

#include <cairo.h>

#include <cmath>
#include <cstring>

namespace qcam {
namespace {

struct Rgb {
  double r, g, b;
};
constexpr Rgb rgb(int r, int g, int b) {
  return {r / 255.0, g / 255.0, b / 255.0};
}
constexpr Rgb kBackground = rgb(11, 11, 15);
constexpr Rgb kBadge = rgb(118, 185, 0);
constexpr Rgb kLetter = rgb(11, 11, 12);
constexpr Rgb kWord = rgb(242, 242, 244);
constexpr const char* kFamily = "Segoe UI";
constexpr const char* kWordText = "Tolvera";
constexpr const char* kLetterText = "T";

void set_colour(cairo_t* cr, Rgb c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

// The font's character (em) height is the given pixel height. The toy text interface knows
// normal and bold only: the semibold word takes bold.
void select_font(cairo_t* cr, int pixel_height) {
  cairo_select_font_face(cr, kFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, pixel_height);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
}

// A filled rounded rectangle covering columns left..right-1 and rows top..bottom-1, with
// corners of the given radius.
void rounded_rect(cairo_t* cr, double left, double top, double right, double bottom, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - r, top + r, r, -M_PI / 2, 0);
  cairo_arc(cr, right - r, bottom - r, r, 0, M_PI / 2);
  cairo_arc(cr, left + r, bottom - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, left + r, top + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// Draws on the double-size surface; W and H are the output's size.
void draw(cairo_t* cr, int W, int H) {
  set_colour(cr, kBackground);
  cairo_paint(cr);
  int s = H * 168 / 720;
  int g = H * 40 / 720;
  int cy = H - H * 64 / 720 - g;
  int top = cy - s;
  int left = W - s;
  int r = H * 48 / 720;
  // Without an outline the badge covers its rectangle less the right column and bottom row.
  set_colour(cr, kBadge);
  rounded_rect(cr, left, top, left + 2 * s, top + 2 * s, r);

  // The initial, its ink box centred on (W, cy).
  select_font(cr, 2 * (H * 124 / 720));
  set_colour(cr, kLetter);
  cairo_text_extents_t ink;
  cairo_text_extents(cr, kLetterText, &ink);
  cairo_move_to(cr, W - static_cast<int>(ink.width / 2) - ink.x_bearing,
                cy - static_cast<int>(ink.height / 2) - ink.y_bearing);
  cairo_show_text(cr, kLetterText);

  // The word, centred, its cell's top at the given line.
  select_font(cr, 2 * (H * 60 / 720));
  set_colour(cr, kWord);
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  cairo_text_extents_t word;
  cairo_text_extents(cr, kWordText, &word);
  cairo_move_to(cr, W - word.x_advance / 2, top + 2 * (g + s) + font.ascent);
  cairo_show_text(cr, kWordText);
}

// Channel c (0 blue, 1 green, 2 red) of a surface pixel, a native-endian 0x00RRGGBB word.
uint32_t channel(const uint8_t* pixel, int c) {
  uint32_t word;
  std::memcpy(&word, pixel, 4);
  return (word >> (8 * c)) & 0xFF;
}

}  // namespace

bool RenderIdleCard(std::vector<uint8_t>& bgra, uint32_t width, uint32_t height,
                    const LogSink& log) {
  bgra.resize(size_t{width} * height * 4);
  for (size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = 15;
    bgra[i + 1] = 11;
    bgra[i + 2] = 11;
    bgra[i + 3] = 255;
  }
  if (width == 0 || height == 0 || width > 0x3FFFFFFF || height > 0x3FFFFFFF) return false;
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_RGB24, 2 * static_cast<int>(width), 2 * static_cast<int>(height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    LogTo(log, "idle card: CreateDIBSection failed (%lu)",
          static_cast<unsigned long>(cairo_surface_status(surface)));
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t* cr = cairo_create(surface);
  draw(cr, static_cast<int>(width), static_cast<int>(height));
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  // Each output pixel is the rounded mean of its four surface pixels, channel by channel.
  const uint8_t* pixels = cairo_image_surface_get_data(surface);
  const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* a = pixels + 2 * y * stride;
    const uint8_t* b = a + stride;
    uint8_t* out = bgra.data() + size_t{y} * width * 4;
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      for (int c = 0; c < 3; ++c) {
        uint32_t sum = channel(a + 8 * x, c) + channel(a + 8 * x + 4, c) + channel(b + 8 * x, c) +
                       channel(b + 8 * x + 4, c);
        out[c] = static_cast<uint8_t>((sum + 2) >> 2);
      }
      out[3] = 255;
    }
  }
  cairo_surface_destroy(surface);
  return true;
}

}  // namespace qcam
