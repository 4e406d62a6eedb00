// The vault's layout rules on arbitrary text: heads never crash or misread, and cutting a
// value always gives bounded pieces that join back to it without splitting a character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/vault.hpp"

namespace {

// Structural UTF-8 check: lead bytes followed by the right number of continuation bytes.
bool well_formed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80                 ? 1
                 : c >= 0xF0 && c <= 0xF7 ? 4
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xC0 && c <= 0xDF ? 2
                                          : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (tolvera::vault_parse_head(text)) {
    // A head is "vq1:", an optional "+", then digits only.
    if (!text.starts_with("vq1:")) std::abort();
    auto rest = text.substr(4);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos)
      std::abort();
  }

  const bool text_is_utf8 = well_formed(text);
  auto pieces = tolvera::vault_cut_pieces(text);
  if (pieces.empty()) std::abort();
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    if (p.size() > tolvera::kVaultPieceBytes) std::abort();
    if (i + 1 < pieces.size() && p.empty()) std::abort();
    if (text_is_utf8 && !well_formed(p)) std::abort();  // a character was split
    joined += p;
  }
  if (joined != text) std::abort();
  return 0;
}
