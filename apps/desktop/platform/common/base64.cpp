#include "platform/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace tolvera::platform {

std::string base64_encode(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(4 * ((size + 2) / 3));
  // EVP_EncodeBlock takes an int length; long inputs go in slices of whole 3-byte groups.
  constexpr size_t kSlice = (INT_MAX / 4 / 3) * 3;
  size_t done = 0;
  do {
    const size_t n = std::min(kSlice, size - done);
    const size_t at = out.size();
    out.resize(at + 4 * ((n + 2) / 3));
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                        data + done, static_cast<int>(n));
    out.resize(at + static_cast<size_t>(written));
    done += n;
  } while (done < size);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace tolvera::platform
