#pragma once
// JPEG images made at test time. Tests that include this link libturbojpeg.

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace tolvera::test {

// A w x h image of one colour (R, G, B), or single-component grey when `grey`.
inline std::vector<uint8_t> solid_jpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b,
                                       bool grey = false) {
  std::vector<uint8_t> pixels;
  for (int i = 0; i < w * h; ++i) {
    if (grey) {
      pixels.push_back(r);
    } else {
      pixels.insert(pixels.end(), {r, g, b});
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, pixels.data(), w, 0, h, grey ? TJPF_GRAY : TJPF_RGB, &out, &size,
              grey ? TJSAMP_GRAY : TJSAMP_420, 95, 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

}  // namespace tolvera::test
