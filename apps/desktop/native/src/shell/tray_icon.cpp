#include "shell/tray_icon.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace tolvera {
namespace {

struct Rgb {
  uint32_t r, g, b;
};

struct ToneColours {
  Rgb dot_light, dot_dark, arc_light, arc_dark;
};

constexpr Rgb kArcLight{28, 28, 30};
constexpr Rgb kArcDark{255, 255, 255};

constexpr std::array<ToneColours, 5> kColours{{
    {{156, 156, 156}, {122, 122, 122}, {110, 110, 110}, {180, 180, 180}},
    {{94, 154, 0}, {118, 185, 0}, kArcLight, kArcDark},
    {{10, 132, 255}, {10, 132, 255}, kArcLight, kArcDark},
    {{255, 168, 20}, {255, 168, 20}, kArcLight, kArcDark},
    {{255, 69, 58}, {255, 69, 58}, kArcLight, kArcDark},
}};

// The design square is 100 units; the image shows x 7..92, y 9..94.
constexpr float kDotX = 74.0f, kDotY = 26.0f, kDotRadius = 13.5f, kDotGap = 20.0f;
constexpr float kArcX = 44.0f, kArcY = 56.0f, kArcRadius = 27.0f, kArcHalfWidth = 7.5f;

float distance(float x, float y, float cx, float cy) {
  const float dx = x - cx, dy = y - cy;
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

TrayTone tray_tone_from_text(std::string_view text) {
  if (text == "on") return TrayTone::On;
  if (text == "busy") return TrayTone::Busy;
  if (text == "warn") return TrayTone::Warn;
  if (text == "alert") return TrayTone::Alert;
  return TrayTone::Off;
}

uint32_t tray_icon_size(double scale) {
  double n = std::round(scale * 16.0);  // halves away from zero
  if (!(n > 0.0)) n = 0.0;
  if (n > double(std::numeric_limits<uint32_t>::max()))
    n = double(std::numeric_limits<uint32_t>::max());
  auto whole = static_cast<uint32_t>(n);
  if (whole < 18) return 16;
  if (whole < 22) return 20;
  if (whole < 28) return 24;
  return 32;
}

platform::TrayImage draw_tray_icon(TrayTone tone, bool light_theme, uint32_t size) {
  const ToneColours& c = kColours[static_cast<size_t>(tone)];
  const Rgb dot = light_theme ? c.dot_light : c.dot_dark;
  const Rgb arc = light_theme ? c.arc_light : c.arc_dark;
  platform::TrayImage image{size, size, std::vector<uint8_t>(size_t(size) * size * 4, 0), {}};
  const float unit = 85.0f / static_cast<float>(size);
  for (uint32_t j = 0; j < size; ++j) {
    for (uint32_t i = 0; i < size; ++i) {
      uint32_t d = 0, r = 0;
      for (uint32_t a = 0; a < 8; ++a) {
        const float y = ((float(a) + 0.5f) * 0.125f + float(j)) * unit + 9.0f;
        for (uint32_t b = 0; b < 8; ++b) {
          const float x = ((float(b) + 0.5f) * 0.125f + float(i)) * unit + 7.0f;
          const float to_dot = distance(x, y, kDotX, kDotY);
          if (to_dot <= kDotRadius) {
            ++d;
          } else if (to_dot > kDotGap &&
                     std::fabs(distance(x, y, kArcX, kArcY) - kArcRadius) <= kArcHalfWidth) {
            ++r;
          }
        }
      }
      const uint32_t n = d + r;
      if (n == 0) continue;
      uint8_t* px = &image.rgba[(size_t(j) * size + i) * 4];
      px[0] = static_cast<uint8_t>((d * dot.r + r * arc.r) / n);
      px[1] = static_cast<uint8_t>((d * dot.g + r * arc.g) / n);
      px[2] = static_cast<uint8_t>((d * dot.b + r * arc.b) / n);
      px[3] = static_cast<uint8_t>(n * 255 / 64);
    }
  }
  return image;
}

}  // namespace tolvera
