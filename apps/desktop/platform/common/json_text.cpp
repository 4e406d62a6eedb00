#include "platform/json_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tolvera::platform {
namespace {

using Value = nlohmann::json;

// Builds the value while parsing; refuses nesting beyond the limit before it can hurt the
// recursive parts of the value model (copies, writing).
class BoundedBuilder {
 public:
  BoundedBuilder(Value& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) {
    // The lexer hands non-negative integers to number_unsigned, so a signed zero here was
    // written "-0": the value model keeps that as floating point.
    if (n == 0) return put(Value(-0.0));
    return put(Value(n));
  }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t d, const std::string&) { return put(Value(d)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value(Value::value_t::object)); }
  bool key(std::string& k) {
    auto& object = *stack_.back();
    // A repeated key keeps its last value.
    pending_key_ = &object[k];
    *pending_key_ = nullptr;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value(Value::value_t::array)); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    auto& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Value::array_t&>().push_back(std::move(v));
      return &parent.get_ref<Value::array_t&>().back();
    }
    *pending_key_ = std::move(v);
    return pending_key_;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& v) {
    if (stack_.size() >= max_depth_) return fail("JSON nested too deeply");
    stack_.push_back(place(std::move(v)));
    return true;
  }

  Value& root_;
  std::size_t max_depth_;
  std::vector<Value*> stack_;
  Value* pending_key_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<Value, std::string> parse_json_text(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(fmt::format("JSON text of {} bytes is over the limit", text.size()));
  try {
    Value root;
    BoundedBuilder builder(root, limits.max_depth);
    bool ok = Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok || builder.error()) return std::unexpected(builder.error().value_or("invalid JSON"));
    return root;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tolvera::platform
