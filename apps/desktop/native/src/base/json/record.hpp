#pragma once
// Record descriptions: one field list per record drives the strict reader (object by key,
// array by position), the compact writer in declaration order (pages, events, answers) and the
// value writer (keys in ascending byte order, the store), so each key is spelled once.
//
//   // beside the record type, in a header:
//   const json::Record<Account>& json_record(std::type_identity<Account>);
//   // in one .cpp:
//   const json::Record<Account>& json_record(std::type_identity<Account>) {
//     static const json::Record<Account> record{
//         "Account",
//         json::field("name", &Account::name).required(),
//         json::field("targetLang", &Account::targetLang).alias("bridgeLang"),
//         json::field("oldLang", &Account::oldLang).read_only(),
//         json::field("corner", &Account::corner, {read_corner, write_corner, corner_value}),
//     };
//     return record;
//   }
//   auto account = json::read_record<Account>(value);  // ReadResult<Account>
//   std::string text = json::record_text(account);      // {"name":...} in field order
//   json::Value stored = json::record_value(account);   // keys sorted
//
// Reading: an object by exact key (unknown keys skipped unseen, absent fields keep the
// record's default member values unless required, a field reached twice through an alias is
// a duplicate); an array by position in field order (trailing fields may be left out, extra
// elements refused). The first bad value ends the read with its error text.
//
// Member types with a built-in form: bool, std::string, std::uint8_t/uint32_t/uint64_t,
// std::int32_t/int64_t, float, std::map<std::string, std::string>, std::optional<M>
// (null when empty), std::vector<M>, JsonPtr (a value passed along as it is, null when empty)
// and any record with a json_record() that argument-dependent lookup finds (nested records).
// Other types, or fields written in another way, take a custom {read, write_text, to_value}; a
// null member of it keeps the built-in form. An enumeration written as its name takes
// json::named<E, name_fn>() and is never read.
//
// Keys and aliases must outlive the table (string literals). Tables are built once, on first
// use, and are immutable afterwards: any thread may use them.
//
// Include this only from implementation files: it brings in the whole of nlohmann.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace tolvera::json {

template <class T>
class Record;

// ---- value forms of numbers --------------------------------------------------------------

// Integers as the value model holds them after parsing: non-negative ones unsigned.
Value unsigned_value(std::uint64_t v);
Value signed_value(std::int64_t v);
// The exactly equal double; null for NaN and infinities.
Value f32_value(float v);

// ---- built-in forms ----------------------------------------------------------------------

// Codec<M>: read(const Value&) -> ReadResult<M>, write_text(out, const M&) and
// to_value(const M&) -> Value.
template <class M>
struct Codec;

template <class M>
concept HasCodec = requires(const Value& v, std::string& out, const M& m) {
  { Codec<M>::read(v) } -> std::same_as<ReadResult<M>>;
  Codec<M>::write_text(out, m);
  { Codec<M>::to_value(m) } -> std::same_as<Value>;
};

template <class M>
concept DescribedRecord = requires {
  { json_record(std::type_identity<M>{}) } -> std::same_as<const Record<M>&>;
};

template <>
struct Codec<bool> {
  static ReadResult<bool> read(const Value& v) { return read_bool(v); }
  static void write_text(std::string& out, bool b) { json_write_bool(out, b); }
  static Value to_value(bool b) { return Value(b); }
};

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(const Value& v) { return read_string(v); }
  static void write_text(std::string& out, const std::string& s) { json_write_string(out, s); }
  static Value to_value(const std::string& s) { return Value(s); }
};

template <>
struct Codec<float> {
  static ReadResult<float> read(const Value& v) { return read_f32(v); }
  static void write_text(std::string& out, float f) { json_write_f32(out, f); }
  static Value to_value(float f) { return f32_value(f); }
};

template <class Int, ReadResult<Int> (*Read)(const Value&)>
struct IntegerCodec {
  static ReadResult<Int> read(const Value& v) { return Read(v); }
  static void write_text(std::string& out, Int i) {
    if constexpr (std::is_signed_v<Int>)
      json_write_i64(out, i);
    else
      json_write_u64(out, i);
  }
  static Value to_value(Int i) {
    if constexpr (std::is_signed_v<Int>)
      return signed_value(i);
    else
      return unsigned_value(i);
  }
};
template <>
struct Codec<std::uint8_t> : IntegerCodec<std::uint8_t, read_u8> {};
template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t, read_u32> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t, read_u64> {};
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t, read_i32> {};
template <>
struct Codec<std::int64_t> : IntegerCodec<std::int64_t, read_i64> {};

// A JSON value passed along unchanged; none stands for null. Written compactly, with text that
// is not UTF-8 replaced, so the output is always valid JSON.
using JsonPtr = std::shared_ptr<const Value>;

template <>
struct Codec<JsonPtr> {
  static ReadResult<JsonPtr> read(const Value& v) {
    if (v.is_null()) return JsonPtr();
    return std::make_shared<const Value>(v);
  }
  static void write_text(std::string& out, const JsonPtr& v);
  static Value to_value(const JsonPtr& v) { return v ? *v : Value(nullptr); }
};

// Members in key order, both forms.
template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  static ReadResult<Map> read(const Value& v) { return read_string_map(v); }
  static void write_text(std::string& out, const Map& m);
  static Value to_value(const Map& m);
};

template <HasCodec M>
struct Codec<std::optional<M>> {
  static ReadResult<std::optional<M>> read(const Value& v) {
    return read_optional(v, Codec<M>::read);
  }
  static void write_text(std::string& out, const std::optional<M>& m) {
    if (m)
      Codec<M>::write_text(out, *m);
    else
      out.append("null");
  }
  static Value to_value(const std::optional<M>& m) {
    return m ? Codec<M>::to_value(*m) : Value(nullptr);
  }
};

template <HasCodec M>
struct Codec<std::vector<M>> {
  static ReadResult<std::vector<M>> read(const Value& v) { return read_list(v, Codec<M>::read); }
  static void write_text(std::string& out, const std::vector<M>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      Codec<M>::write_text(out, list[i]);
    }
    out.push_back(']');
  }
  static Value to_value(const std::vector<M>& list) {
    Value out = Value::array();
    for (const auto& m : list) out.push_back(Codec<M>::to_value(m));
    return out;
  }
};

template <DescribedRecord M>
struct Codec<M> {
  static ReadResult<M> read(const Value& v) { return json_record(std::type_identity<M>{}).read(v); }
  static void write_text(std::string& out, const M& m) {
    json_record(std::type_identity<M>{}).write_text(out, m);
  }
  static Value to_value(const M& m) { return json_record(std::type_identity<M>{}).to_value(m); }
};

// ---- fields ------------------------------------------------------------------------------

// A field's own way of reading and writing its member; a null function keeps the built-in
// form of the member type.
template <class M>
struct Custom {
  ReadResult<M> (*read)(const Value&) = nullptr;
  void (*write_text)(std::string& out, const M&) = nullptr;
  Value (*to_value)(const M&) = nullptr;
};

namespace detail {

struct AnyRecord {};

// One field with its member type erased: the member pointer is kept as bytes and the
// operations that know its type are plain function pointers, so a table of any length costs
// one instantiation per member type, not per field.
struct FieldDesc {
  using Erased = void (*)();
  std::string_view key;
  std::vector<std::string_view> aliases;
  bool required = false;
  bool written = true;
  alignas(int AnyRecord::*) unsigned char member[sizeof(int AnyRecord::*)] = {};
  Erased custom_read = nullptr;
  Erased custom_text = nullptr;
  Erased custom_value = nullptr;
  std::expected<void, std::string> (*read)(const FieldDesc&, const Value&, void*) = nullptr;
  void (*write_text)(const FieldDesc&, std::string&, const void*) = nullptr;
  Value (*to_value)(const FieldDesc&, const void*) = nullptr;
};

// The loops over a table, compiled once and shared by every record.
class RecordDesc {
 public:
  RecordDesc(std::string_view name, std::vector<FieldDesc> fields);
  std::string expected() const;
  std::size_t size() const { return fields_.size(); }
  std::optional<std::size_t> field_index(std::string_view key) const;
  std::expected<void, std::string> read(const Value& v, void* record) const;
  std::expected<void, std::string> read_map(const Value& v, void* record) const;
  std::expected<void, std::string> read_seq(const Value& v, void* record) const;
  void write_text(std::string& out, const void* record) const;
  Value to_value(const void* record) const;

 private:
  std::string name_;
  std::vector<FieldDesc> fields_;
  std::vector<std::pair<std::string_view, std::size_t>> index_;  // sorted by key
};

// A missing operation of a member type without a built-in form: a programming error.
[[noreturn]] void no_form(std::string_view key);

template <class T, class M>
M T::*member_of(const FieldDesc& f) {
  M T::*m;
  std::memcpy(&m, f.member, sizeof m);
  return m;
}

template <class T, class M>
std::expected<void, std::string> read_field(const FieldDesc& f, const Value& v, void* record) {
  auto got = [&]() -> ReadResult<M> {
    if (f.custom_read != nullptr)
      return reinterpret_cast<ReadResult<M> (*)(const Value&)>(f.custom_read)(v);
    if constexpr (HasCodec<M>)
      return Codec<M>::read(v);
    else
      no_form(f.key);
  }();
  if (!got) return std::unexpected(std::move(got.error()));
  static_cast<T*>(record)->*member_of<T, M>(f) = std::move(*got);
  return {};
}

template <class T, class M>
void write_field_text(const FieldDesc& f, std::string& out, const void* record) {
  const M& m = static_cast<const T*>(record)->*member_of<T, M>(f);
  if (f.custom_text != nullptr)
    reinterpret_cast<void (*)(std::string&, const M&)>(f.custom_text)(out, m);
  else if constexpr (HasCodec<M>)
    Codec<M>::write_text(out, m);
  else
    no_form(f.key);
}

template <class T, class M>
Value field_value(const FieldDesc& f, const void* record) {
  const M& m = static_cast<const T*>(record)->*member_of<T, M>(f);
  if (f.custom_value != nullptr) return reinterpret_cast<Value (*)(const M&)>(f.custom_value)(m);
  if constexpr (HasCodec<M>)
    return Codec<M>::to_value(m);
  else
    no_form(f.key);
}

}  // namespace detail

// One field of a record of type T; made by json::field().
template <class T>
class Field {
 public:
  template <class M>
  Field(std::string_view key, M T::*member, Custom<M> custom) {
    static_assert(sizeof member == sizeof desc_.member);
    desc_.key = key;
    std::memcpy(desc_.member, &member, sizeof member);
    desc_.custom_read = reinterpret_cast<detail::FieldDesc::Erased>(custom.read);
    desc_.custom_text = reinterpret_cast<detail::FieldDesc::Erased>(custom.write_text);
    desc_.custom_value = reinterpret_cast<detail::FieldDesc::Erased>(custom.to_value);
    desc_.read = detail::read_field<T, M>;
    desc_.write_text = detail::write_field_text<T, M>;
    desc_.to_value = detail::field_value<T, M>;
  }

  // Another key that reads the same field; both keys at once are a duplicate.
  Field& alias(std::string_view key) {
    desc_.aliases.push_back(key);
    return *this;
  }
  // Absent from an object (or cut off an array), the read fails.
  Field& required() {
    desc_.required = true;
    return *this;
  }
  // Read (from old records), never written; it keeps its position in the array form.
  Field& read_only() {
    desc_.written = false;
    return *this;
  }

 private:
  friend class Record<T>;
  detail::FieldDesc desc_;
};

template <class T, class M>
Field<T> field(std::string_view key, M T::*member, Custom<std::type_identity_t<M>> custom = {}) {
  return Field<T>(key, member, custom);
}

namespace detail {
template <class E, std::string_view (*Name)(E)>
struct NamedForm {
  static void write_text(std::string& out, const E& e) { json_write_string(out, Name(e)); }
  static Value to_value(const E& e) { return Value(std::string(Name(e))); }
};
}  // namespace detail

// The form of an enumeration written as its name: json::field("state", &S::state,
// json::named<State, state_name>()). Written only: a record with such a field is not read.
template <class E, std::string_view (*Name)(E)>
constexpr Custom<E> named() {
  return {nullptr, &detail::NamedForm<E, Name>::write_text, &detail::NamedForm<E, Name>::to_value};
}

// ---- records -----------------------------------------------------------------------------

template <class T>
class Record {
 public:
  // `name` as errors show it ("Settings": "expected struct Settings"), then the fields in
  // declaration order.
  template <class... F>
  requires(std::same_as<std::remove_cvref_t<F>, Field<T>>&&...) explicit Record(
      std::string_view name, F&&... fields)
      : desc_(name, std::vector<detail::FieldDesc>{fields.desc_...}) {}

  std::string expected() const { return desc_.expected(); }
  std::size_t size() const { return desc_.size(); }
  // The position of the field that `key` names exactly, aliases included.
  std::optional<std::size_t> field_index(std::string_view key) const {
    return desc_.field_index(key);
  }

  // An object by key, an array by position, any other kind "expected struct <name>";
  // read_map and read_seq take only their own kind ("expected a map", "expected a sequence").
  ReadResult<T> read(const Value& v) const { return read_with(v, &detail::RecordDesc::read); }
  ReadResult<T> read_map(const Value& object) const {
    return read_with(object, &detail::RecordDesc::read_map);
  }
  ReadResult<T> read_seq(const Value& array) const {
    return read_with(array, &detail::RecordDesc::read_seq);
  }

  // Compact text in field order, appended to `out`.
  void write_text(std::string& out, const T& record) const { desc_.write_text(out, &record); }
  std::string to_text(const T& record) const {
    std::string out;
    write_text(out, record);
    return out;
  }
  // An object value; its keys are in ascending byte order.
  Value to_value(const T& record) const { return desc_.to_value(&record); }

 private:
  using ReadFn = std::expected<void, std::string> (detail::RecordDesc::*)(const Value&,
                                                                          void*) const;
  ReadResult<T> read_with(const Value& v, ReadFn fn) const {
    // Read in place, never moved out of a local: g++ 12 at -O3 reports such a local as maybe
    // uninitialised.
    ReadResult<T> out(std::in_place);
    if (auto r = (desc_.*fn)(v, &*out); !r) return std::unexpected(std::move(r.error()));
    return out;
  }

  detail::RecordDesc desc_;
};

// Shorthands through the record's json_record().
template <DescribedRecord T>
ReadResult<T> read_record(const Value& v) {
  return json_record(std::type_identity<T>{}).read(v);
}
template <DescribedRecord T>
std::string record_text(const T& record) {
  return json_record(std::type_identity<T>{}).to_text(record);
}
template <DescribedRecord T>
Value record_value(const T& record) {
  return json_record(std::type_identity<T>{}).to_value(record);
}

}  // namespace tolvera::json
