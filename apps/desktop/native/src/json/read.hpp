#pragma once
// The one strict reader for records and command arguments, over already parsed JSON values.
//
// A record is read from a JSON object by exact key (unknown keys skipped unseen, absent keys
// defaulted unless required, a field reached twice through an alias refused) or from a JSON
// array by position (trailing fields may be left out, extra elements refused). Null is only
// accepted where a reader says so. The first bad value ends the read with one error text;
// nothing is thrown.
//
// Include this only from implementation files: it brings in the whole of nlohmann.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_text.hpp"

namespace tolvera::json {

using Value = nlohmann::json;

template <class T>
using ReadResult = std::expected<T, std::string>;

// ---- error texts -------------------------------------------------------------------------

// What was found: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe_found(const Value& found);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// Command arguments: the error a command answers when an argument cannot be read.
std::string invalid_args(std::string_view key, std::string_view command,
                         std::string_view reader_error);
// Reader texts for an argument that is absent, or an invocation that carried raw bytes.
std::string missing_required_key(std::string_view command, std::string_view key);
std::string bytes_payload_for_key(std::string_view command, std::string_view key);

// ---- parsing text ------------------------------------------------------------------------

using ParseLimits = platform::JsonLimits;

// Parses JSON text with the store files' parser (platform/json_text.hpp), bounded in nesting
// depth and size. "-0" becomes the floating-point -0.0 so that the three number classes are
// those of the value model: non-negative integer, negative integer, floating point. A repeated
// key keeps its last value.
ReadResult<Value> parse(std::string_view text, ParseLimits limits = {});

// ---- primitive readers -------------------------------------------------------------------

ReadResult<std::string> read_string(const Value& v);
ReadResult<bool> read_bool(const Value& v);
ReadResult<std::uint8_t> read_u8(const Value& v);
ReadResult<std::uint32_t> read_u32(const Value& v);
ReadResult<std::uint64_t> read_u64(const Value& v);
ReadResult<std::int32_t> read_i32(const Value& v);
ReadResult<std::int64_t> read_i64(const Value& v);
// Any number, rounded to the nearest 32-bit float; beyond its range an infinity of the sign.
ReadResult<float> read_f32(const Value& v);
ReadResult<double> read_f64(const Value& v);
// An object whose values are all strings; keys in ascending byte order.
ReadResult<std::map<std::string, std::string>> read_string_map(const Value& v);
ReadResult<std::vector<std::string>> read_string_list(const Value& v);

// An array read element by element with `read_element`; the first failure fails the list.
template <class F>
auto read_list(const Value& v, F&& read_element)
    -> ReadResult<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto r = read_element(element);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Null gives no value; anything else goes to `read_some`.
template <class F>
auto read_optional(const Value& v, F&& read_some)
    -> ReadResult<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = read_some(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

// A fixed-size array (a tuple) read element by element. Construct with the expected size
// and the tuple's description ("a tuple of size 2"); a value of another kind fails with
// invalid_type. Each next() reads one element; running short fails with the element count,
// finish() fails when elements are left over.
class TupleAccess {
 public:
  TupleAccess(const Value& v, std::size_t size, std::string expected);
  // The error of a value that is no array, checked before any element.
  std::optional<std::string> kind_error() const;

  template <class F>
  auto next(F&& read_element) -> std::invoke_result_t<F, const Value&> {
    if (index_ >= array_->size()) return std::unexpected(invalid_length(array_->size(), expected_));
    return read_element((*array_)[index_++]);
  }
  std::expected<void, std::string> finish() const;

 private:
  const Value* value_;
  const Value::array_t* array_ = nullptr;
  std::size_t size_;
  std::string expected_;
  std::size_t index_ = 0;
};

// ---- records -----------------------------------------------------------------------------

template <class T>
class RecordReader {
 public:
  using FieldRead = std::function<std::expected<void, std::string>(const Value&, T&)>;

  // `name` is the record's name as errors show it ("Settings" -> "struct Settings").
  RecordReader(std::string name, std::function<T()> defaults)
      : name_(std::move(name)), defaults_(std::move(defaults)) {}

  // Adds the next field in declaration order, read into `member` by `read`, a function
  // from a JSON value to ReadResult<M>.
  template <class M, class R>
  RecordReader& field(std::string key, M T::*member, R read) {
    fields_.push_back(
        Field{key,
              [member, read](const Value& v, T& record) -> std::expected<void, std::string> {
                auto r = read(v);
                if (!r) return std::unexpected(std::move(r.error()));
                record.*member = std::move(*r);
                return {};
              },
              false});
    index_.emplace(std::move(key), fields_.size() - 1);
    return *this;
  }
  // A second key of the field added last.
  RecordReader& alias(std::string key) {
    index_.emplace(std::move(key), fields_.size() - 1);
    return *this;
  }
  // The field added last has no default: absent, it fails the read.
  RecordReader& required() {
    fields_.back().required = true;
    return *this;
  }

  std::string expected() const { return "struct " + name_; }
  std::size_t field_count() const { return fields_.size(); }

  // The declaration number of the field that `key` names exactly, aliases included.
  std::optional<std::size_t> field_index(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  ReadResult<T> read(const Value& v) const {
    if (v.is_object()) return read_map(v);
    if (v.is_array()) return read_seq(v);
    return std::unexpected(invalid_type(v, expected()));
  }

  // Keyed form; members are visited in ascending byte order of their keys.
  ReadResult<T> read_map(const Value& v) const {
    T record = defaults_();
    std::vector<bool> filled(fields_.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto index = field_index(it.key());
      if (!index) continue;
      if (filled[*index]) return std::unexpected(duplicate_field(fields_[*index].key));
      filled[*index] = true;
      if (auto r = fields_[*index].read(it.value(), record); !r)
        return std::unexpected(std::move(r.error()));
    }
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].required && !filled[i]) return std::unexpected(missing_field(fields_[i].key));
    return record;
  }

  // Positional form in declaration order.
  ReadResult<T> read_seq(const Value& v) const {
    T record = defaults_();
    const auto& elements = v.get_ref<const Value::array_t&>();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= elements.size()) {
        if (fields_[i].required)
          return std::unexpected(invalid_length(
              elements.size(),
              "struct " + name_ + " with " + std::to_string(fields_.size()) + " elements"));
        continue;
      }
      if (auto r = fields_[i].read(elements[i], record); !r)
        return std::unexpected(std::move(r.error()));
    }
    if (elements.size() > fields_.size())
      return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
    return record;
  }

 private:
  struct Field {
    std::string key;
    FieldRead read;
    bool required;
  };
  std::string name_;
  std::function<T()> defaults_;
  std::vector<Field> fields_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Reads the argument `key` of a command invocation whose arguments are `args` (a JSON object)
// with `read`; every failure comes back as the command's invalid-args error.
template <class F>
auto read_command_arg(std::string_view command, std::string_view key, const Value& args, F&& read)
    -> std::invoke_result_t<F, const Value&> {
  const Value* arg = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) arg = &*it;
  }
  if (arg == nullptr)
    return std::unexpected(invalid_args(key, command, missing_required_key(command, key)));
  auto r = read(*arg);
  if (!r) return std::unexpected(invalid_args(key, command, r.error()));
  return r;
}

}  // namespace tolvera::json
