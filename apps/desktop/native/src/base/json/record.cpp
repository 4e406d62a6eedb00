#include "base/json/record.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tolvera::json {

Value unsigned_value(std::uint64_t v) {
  return Value(v);
}

Value signed_value(std::int64_t v) {
  if (v < 0) return Value(v);
  return Value(static_cast<std::uint64_t>(v));
}

Value f32_value(float v) {
  if (!std::isfinite(v)) return Value(nullptr);
  return Value(static_cast<double>(v));
}

void Codec<JsonPtr>::write_text(std::string& out, const JsonPtr& v) {
  if (!v) {
    out.append("null");
    return;
  }
  out.append(v->dump(-1, ' ', false, Value::error_handler_t::replace));
}

void Codec<std::map<std::string, std::string>>::write_text(std::string& out, const Map& m) {
  out.push_back('{');
  bool any = false;
  for (const auto& [k, v] : m) json_field_text(out, any, k, v);
  out.push_back('}');
}

Value Codec<std::map<std::string, std::string>>::to_value(const Map& m) {
  Value out = Value::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

namespace detail {

void no_form(std::string_view key) {
  std::fprintf(stderr, "record field `%.*s` has no form for this operation\n",
               static_cast<int>(key.size()), key.data());
  std::abort();
}

RecordDesc::RecordDesc(std::string_view name, std::vector<FieldDesc> fields)
    : name_(name), fields_(std::move(fields)) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    index_.emplace_back(fields_[i].key, i);
    for (auto alias : fields_[i].aliases) index_.emplace_back(alias, i);
  }
  std::sort(index_.begin(), index_.end());
  // A key given twice would make one of its fields unreachable: a fault of the table.
  auto twice = std::adjacent_find(index_.begin(), index_.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; });
  if (twice != index_.end()) {
    std::fprintf(stderr, "record %s names the key `%.*s` twice\n", name_.c_str(),
                 static_cast<int>(twice->first.size()), twice->first.data());
    std::abort();
  }
}

std::string RecordDesc::expected() const {
  return "struct " + name_;
}

std::optional<std::size_t> RecordDesc::field_index(std::string_view key) const {
  auto it = std::lower_bound(index_.begin(), index_.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (it == index_.end() || it->first != key) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> RecordDesc::read(const Value& v, void* record) const {
  if (v.is_object()) return read_map(v, record);
  if (v.is_array()) return read_seq(v, record);
  return std::unexpected(invalid_type(v, expected()));
}

// Members are visited in the value model's order: ascending bytes of their keys.
std::expected<void, std::string> RecordDesc::read_map(const Value& v, void* record) const {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::vector<bool> filled(fields_.size(), false);
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto index = field_index(it.key());
    if (!index) continue;
    const auto& f = fields_[*index];
    if (filled[*index]) return std::unexpected(duplicate_field(f.key));
    filled[*index] = true;
    if (auto r = f.read(f, it.value(), record); !r) return r;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].required && !filled[i]) return std::unexpected(missing_field(fields_[i].key));
  return {};
}

std::expected<void, std::string> RecordDesc::read_seq(const Value& v, void* record) const {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  const auto& elements = v.get_ref<const Value::array_t&>();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const auto& f = fields_[i];
    if (i >= elements.size()) {
      if (f.required)
        // The position of the first required field left without an element.
        return std::unexpected(invalid_length(
            i, expected() + " with " + std::to_string(fields_.size()) + " elements"));
      continue;
    }
    if (auto r = f.read(f, elements[i], record); !r) return r;
  }
  if (elements.size() > fields_.size())
    return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
  return {};
}

void RecordDesc::write_text(std::string& out, const void* record) const {
  out.push_back('{');
  bool any = false;
  for (const auto& f : fields_) {
    if (!f.written) continue;
    json_field_key(out, any, f.key);
    f.write_text(f, out, record);
  }
  out.push_back('}');
}

Value RecordDesc::to_value(const void* record) const {
  Value out = Value::object();
  for (const auto& f : fields_)
    if (f.written) out[std::string(f.key)] = f.to_value(f, record);
  return out;
}

}  // namespace detail
}  // namespace tolvera::json
