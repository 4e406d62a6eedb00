#include "settings/device_names.hpp"

#include <array>

#include "base/text.hpp"

namespace tolvera {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string normalize_device_name(std::string_view name) {
  const std::string lowered = to_lower(trim(name));
  std::string out;
  out.reserve(lowered.size());
  size_t i = 0;
  bool at_prefix_point = true;  // start of the name, or right after "("
  while (i < lowered.size()) {
    if (at_prefix_point) {
      size_t j = i;
      while (j < lowered.size() && is_ascii_digit(lowered[j])) ++j;
      if (j > i && j + 1 < lowered.size() && lowered[j] == '-' && lowered[j + 1] == ' ') {
        i = j + 2;
      }
      at_prefix_point = false;
      continue;
    }
    char c = lowered[i++];
    out.push_back(c);
    at_prefix_point = (c == '(');
  }
  return out;
}

std::string fix_double_encoded_name(std::string_view name) {
  std::string bytes;
  bool marker = false;
  size_t pos = 0;
  while (pos < name.size()) {
    bool ok;
    char32_t c = decode_utf8(name, pos, &ok);
    if (!ok || c > 0xFF) return std::string(name);
    if (c == 0xC2 || c == 0xC3) marker = true;
    bytes.push_back(static_cast<char>(static_cast<unsigned char>(c)));
  }
  if (!marker || !is_valid_utf8(bytes)) return std::string(name);
  return bytes;
}

bool is_virtual_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kMarkers = {
      "cable", "voicemeeter", "vb-audio", "tolvera mic", "tolvera speaker", "tolvera phone"};
  const std::string lowered = to_lower(name);
  for (auto marker : kMarkers)
    if (contains(lowered, marker)) return true;
  return false;
}

bool is_virtual_mic_name(std::string_view name) {
  const std::string lowered = to_lower(name);
  return contains(lowered, "cable output") || contains(lowered, "tolvera microfone");
}

bool is_virtual_playback_name(std::string_view name) {
  const std::string lowered = to_lower(name);
  return contains(lowered, "cable input") || contains(lowered, "tolvera phone");
}

bool is_own_speaker_name(std::string_view name) {
  return contains(ascii_lower(name), "tolvera speaker");
}

std::string strip_cable_suffix(std::string_view name) {
  static constexpr std::string_view kSuffix = " (VB-Audio Virtual Cable)";
  std::string_view trimmed = trim(name);
  if (ends_with_ignore_ascii_case(trimmed, kSuffix)) {
    return std::string(trim(trimmed.substr(0, trimmed.size() - kSuffix.size())));
  }
  return std::string(trimmed);
}

bool cable_playback_name_matches(std::string_view name) {
  const std::string n = to_lower(strip_cable_suffix(normalize_device_name(name)));
  return n == "cable input" || n == "tolvera phone";
}

bool is_own_speaker_ref(std::string_view text) {
  auto t = trim(text);
  return t.size() == 15 && equals_ignore_ascii_case(t, "tolvera:speaker");
}

}  // namespace tolvera
