#pragma once
// The one strict reader for records and command arguments, over already parsed JSON values.
//
// Primitive readers, the error texts and the command-argument rule; records are read through
// their field lists (json/record.hpp). Null is only accepted where a reader says so. The
// first bad value ends the read with one error text; nothing is thrown.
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

// Whether text from a peer stays within `limits`, checked before it is parsed: the value model
// copies and writes recursively, so deep nesting would overflow a thread's stack, and a long
// text of tiny values costs many times its size. Only brackets outside strings count; a text
// that is no JSON may pass, and the parser refuses it then.
bool within_limits(std::string_view text, ParseLimits limits);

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
