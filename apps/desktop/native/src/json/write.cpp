#include "json/write.hpp"

#include <charconv>
#include <cmath>

#include "platform/utf8.hpp"
#include "text.hpp"

namespace tolvera {
namespace {

constexpr char kHex[] = "0123456789abcdef";


void write_key(std::string& out, bool& any, std::string_view key) {
  if (any) out.push_back(',');
  any = true;
  json_write_string(out, key);
  out.push_back(':');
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
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  // to_chars writes exponents as "e+20" and "e-07"; JSON reads the plainer "e20" and "e-7".
  if (auto e = text.find('e'); e != std::string::npos) {
    std::size_t digits = e + 1;
    if (digits < text.size() && text[digits] == '+')
      text.erase(digits, 1);
    else if (digits < text.size() && text[digits] == '-')
      ++digits;
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  } else if (text.find('.') == std::string::npos) {
    text.append(".0");
  }
  return text;
}

void json_write_f32(std::string& out, float value) {
  out.append(f32_to_json_text(value));
}

void json_field_bool(std::string& out, bool& any, std::string_view key, bool value) {
  write_key(out, any, key);
  out.append(value ? "true" : "false");
}

void json_field_f32(std::string& out, bool& any, std::string_view key, float value) {
  write_key(out, any, key);
  json_write_f32(out, value);
}

void json_field_str(std::string& out, bool& any, std::string_view key,
                    std::span<const std::string> values) {
  write_key(out, any, key);
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    json_write_string(out, values[i]);
  }
  out.push_back(']');
}

void json_field_u64(std::string& out, bool& any, std::string_view key, std::uint64_t value) {
  write_key(out, any, key);
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void json_field_i64(std::string& out, bool& any, std::string_view key, std::int64_t value) {
  write_key(out, any, key);
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void json_field_text(std::string& out, bool& any, std::string_view key, std::string_view value) {
  write_key(out, any, key);
  json_write_string(out, value);
}

void json_field_raw(std::string& out, bool& any, std::string_view key, std::string_view json) {
  write_key(out, any, key);
  out.append(json);
}

bool is_own_speaker_ref(std::string_view text) {
  auto t = trim(text);
  return t.size() == 15 && equals_ignore_ascii_case(t, "tolvera:speaker");
}

}  // namespace tolvera
