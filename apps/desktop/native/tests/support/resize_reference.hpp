#pragma once
// A plain triangle-filter resize of packed RGB, straight from the definition (double
// weights, every output sample summed over its 2D neighbourhood): the yardstick for the
// product's fixed-point, two-pass resize in tests and benchmarks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tolvera::test {

struct ReferenceTaps {
  int64_t first = 0;
  std::vector<double> weights;
};

inline ReferenceTaps reference_taps(uint32_t in_size, uint32_t out_size, uint32_t i) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double widen = std::max(scale, 1.0);
  const double center = (i + 0.5) * scale;
  ReferenceTaps taps;
  double total = 0;
  for (int64_t j = 0; j < in_size; ++j) {
    const double w = std::max(0.0, 1.0 - std::abs((j + 0.5 - center) / widen));
    if (w <= 0) continue;
    if (taps.weights.empty()) taps.first = j;
    taps.weights.resize(static_cast<size_t>(j - taps.first + 1), 0.0);
    taps.weights.back() = w;
    total += w;
  }
  if (taps.weights.empty()) {
    taps.first = std::clamp<int64_t>(static_cast<int64_t>(center), 0, in_size - 1);
    taps.weights = {1.0};
    total = 1.0;
  }
  for (double& w : taps.weights) w /= total;
  return taps;
}

inline std::vector<uint8_t> reference_resize_rgb(const uint8_t* rgb, uint32_t width,
                                                 uint32_t height, uint32_t target_width,
                                                 uint32_t target_height) {
  std::vector<uint8_t> out(size_t{target_width} * target_height * 3);
  std::vector<ReferenceTaps> xs(target_width);
  for (uint32_t x = 0; x < target_width; ++x) xs[x] = reference_taps(width, target_width, x);
  for (uint32_t y = 0; y < target_height; ++y) {
    const ReferenceTaps ty = reference_taps(height, target_height, y);
    for (uint32_t x = 0; x < target_width; ++x) {
      double sum[3] = {0, 0, 0};
      for (size_t j = 0; j < ty.weights.size(); ++j) {
        const uint8_t* row = rgb + (static_cast<size_t>(ty.first) + j) * width * 3;
        for (size_t i = 0; i < xs[x].weights.size(); ++i) {
          const double w = ty.weights[j] * xs[x].weights[i];
          const uint8_t* p = row + (static_cast<size_t>(xs[x].first) + i) * 3;
          for (int c = 0; c < 3; ++c) sum[c] += w * p[c];
        }
      }
      for (int c = 0; c < 3; ++c)
        out[(size_t{y} * target_width + x) * 3 + c] =
            static_cast<uint8_t>(std::clamp(std::lround(sum[c]), 0L, 255L));
    }
  }
  return out;
}

}  // namespace tolvera::test
