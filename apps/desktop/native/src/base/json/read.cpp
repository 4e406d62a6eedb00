#include "base/json/read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/write.hpp"

namespace tolvera::json {
namespace {

std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".e") == std::string::npos) text.append(".0");
  return text;
}

enum class NumberClass { None, Unsigned, Signed, Float };

NumberClass number_class(const Value& v) {
  if (v.is_number_unsigned()) return NumberClass::Unsigned;
  if (v.is_number_integer()) return NumberClass::Signed;
  if (v.is_number_float()) return NumberClass::Float;
  return NumberClass::None;
}

// Integers of the value model within [lo, hi]; out-of-range integers are value errors,
// floats and other kinds type errors.
template <class Int>
ReadResult<Int> read_integer(const Value& v, std::string_view expected) {
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  switch (number_class(v)) {
    case NumberClass::Unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(hi)) return std::unexpected(invalid_value(v, expected));
      return static_cast<Int>(u);
    }
    case NumberClass::Signed: {
      auto s = v.get<std::int64_t>();
      if (s >= 0) {
        if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(hi))
          return std::unexpected(invalid_value(v, expected));
        return static_cast<Int>(s);
      }
      if constexpr (std::numeric_limits<Int>::is_signed) {
        if (s < static_cast<std::int64_t>(lo)) return std::unexpected(invalid_value(v, expected));
        return static_cast<Int>(s);
      } else {
        return std::unexpected(invalid_value(v, expected));
      }
    }
    default:
      return std::unexpected(invalid_type(v, expected));
  }
}

}  // namespace

std::string describe_found(const Value& found) {
  switch (found.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", found.get<bool>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", found.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", found.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", double_text(found.get<double>()));
    case Value::value_t::string: {
      std::string out = "string ";
      json_write_string(out, found.get_ref<const std::string&>());
      return out;
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_found(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string invalid_args(std::string_view key, std::string_view command,
                         std::string_view reader_error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reader_error);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_for_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

ReadResult<Value> parse(std::string_view text, ParseLimits limits) {
  return platform::parse_json_text(text, limits);
}

bool within_limits(std::string_view text, ParseLimits limits) {
  if (text.size() > limits.max_bytes) return false;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limits.max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

ReadResult<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

ReadResult<bool> read_bool(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

ReadResult<std::uint8_t> read_u8(const Value& v) {
  return read_integer<std::uint8_t>(v, "u8");
}
ReadResult<std::uint32_t> read_u32(const Value& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
ReadResult<std::uint64_t> read_u64(const Value& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
ReadResult<std::int32_t> read_i32(const Value& v) {
  return read_integer<std::int32_t>(v, "i32");
}
ReadResult<std::int64_t> read_i64(const Value& v) {
  return read_integer<std::int64_t>(v, "i64");
}

ReadResult<double> read_f64(const Value& v) {
  switch (number_class(v)) {
    case NumberClass::Unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    case NumberClass::Signed:
      return static_cast<double>(v.get<std::int64_t>());
    case NumberClass::Float:
      return v.get<double>();
    default:
      return std::unexpected(invalid_type(v, "f64"));
  }
}

ReadResult<float> read_f32(const Value& v) {
  switch (number_class(v)) {
    case NumberClass::Unsigned:
      return static_cast<float>(v.get<std::uint64_t>());
    case NumberClass::Signed:
      return static_cast<float>(v.get<std::int64_t>());
    case NumberClass::Float: {
      double d = v.get<double>();
      if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
      // Halfway between the largest float and 2^128: from here on round-to-nearest gives an
      // infinity, and a plain conversion would be undefined.
      constexpr double kOverflow = 0x1.ffffffp127;
      if (d >= kOverflow) return std::numeric_limits<float>::infinity();
      if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
      return static_cast<float>(d);
    }
    default:
      return std::unexpected(invalid_type(v, "f32"));
  }
}

ReadResult<std::map<std::string, std::string>> read_string_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto s = read_string(it.value());
    if (!s) return std::unexpected(std::move(s.error()));
    out.emplace_hint(out.end(), it.key(), std::move(*s));
  }
  return out;
}

ReadResult<std::vector<std::string>> read_string_list(const Value& v) {
  return read_list(v, read_string);
}

TupleAccess::TupleAccess(const Value& v, std::size_t size, std::string expected)
    : value_(&v), size_(size), expected_(std::move(expected)) {
  if (v.is_array()) array_ = &v.get_ref<const Value::array_t&>();
}

std::optional<std::string> TupleAccess::kind_error() const {
  if (array_ == nullptr) return invalid_type(*value_, expected_);
  return std::nullopt;
}

std::expected<void, std::string> TupleAccess::finish() const {
  if (array_->size() > size_)
    return std::unexpected(invalid_length(array_->size(), "fewer elements in array"));
  return {};
}

}  // namespace tolvera::json
