#include "base/json/write.hpp"

#include <charconv>
#include <cmath>

#include "platform/utf8.hpp"

namespace tolvera {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Int>
void write_int(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

void json_write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t len = platform::utf8_decode(text, i, cp);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string f32_to_json_text(float value) {
  if (!std::isfinite(value)) return "null";
  // The shortest digits that read back as the same value, then laid out plainly over the
  // usual range (so whole numbers keep ".0") and as d.ddde±x outside it.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  auto e = sci.find('e');
  if (e == std::string_view::npos) return "null";
  std::string text;
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.starts_with('-')) {
    text.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  if (digits == "0") return text + "0.0";

  // value = 0.digits * 10^point
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (point >= length && point <= 13) {
    text += digits;
    text.append(static_cast<std::size_t>(point - length), '0');
    text += ".0";
  } else if (point > 0 && point <= 13) {
    text += digits.substr(0, static_cast<std::size_t>(point));
    text += '.';
    text += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -6 && point <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-point), '0');
    text += digits;
  } else {
    text += digits[0];
    if (length > 1) {
      text += '.';
      text += digits.substr(1);
    }
    text += 'e';
    text += std::to_string(point - 1);
  }
  return text;
}

void json_write_f32(std::string& out, float value) {
  out.append(f32_to_json_text(value));
}

void json_write_bool(std::string& out, bool value) {
  out.append(value ? "true" : "false");
}

void json_write_u64(std::string& out, std::uint64_t value) {
  write_int(out, value);
}

void json_write_i64(std::string& out, std::int64_t value) {
  write_int(out, value);
}

void json_field_key(std::string& out, bool& any, std::string_view key) {
  if (any) out.push_back(',');
  any = true;
  json_write_string(out, key);
  out.push_back(':');
}

void json_field_bool(std::string& out, bool& any, std::string_view key, bool value) {
  json_field_key(out, any, key);
  json_write_bool(out, value);
}

void json_field_f32(std::string& out, bool& any, std::string_view key, float value) {
  json_field_key(out, any, key);
  json_write_f32(out, value);
}

void json_field_str(std::string& out, bool& any, std::string_view key,
                    std::span<const std::string> values) {
  json_field_key(out, any, key);
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    json_write_string(out, values[i]);
  }
  out.push_back(']');
}

void json_field_u64(std::string& out, bool& any, std::string_view key, std::uint64_t value) {
  json_field_key(out, any, key);
  write_int(out, value);
}

void json_field_i64(std::string& out, bool& any, std::string_view key, std::int64_t value) {
  json_field_key(out, any, key);
  write_int(out, value);
}

void json_field_text(std::string& out, bool& any, std::string_view key, std::string_view value) {
  json_field_key(out, any, key);
  json_write_string(out, value);
}

void json_field_raw(std::string& out, bool& any, std::string_view key, std::string_view json) {
  json_field_key(out, any, key);
  out.append(json);
}

}  // namespace tolvera
