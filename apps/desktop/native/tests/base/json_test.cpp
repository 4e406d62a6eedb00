// The shared JSON pieces: compact member writers, string escaping, f32 text, the bounded
// parser, the strict reader's building blocks and record descriptions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/json/read.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace tolvera {
namespace {

TEST(JsonWrite, EscapesStringsLikeTheProductExpects) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\n\nc\x01", R"("q\"b\\n\nc\u0001")"},
      {"\b\t\f\r\x1f", R"("\b\t\f\r\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},    // solidus and DEL stay as they are
      {"olá 日本", "\"olá 日本\""},  // UTF-8 passes through
      {std::string("x\0y", 3), R"("x\u0000y")"},
      {"bad\xC3(", "\"bad\xEF\xBF\xBD(\""},  // invalid UTF-8 never leaks into JSON
  };
  for (const auto& c : cases) {
    std::string out;
    json_write_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_TRUE(json::parse(out).has_value()) << out;
  }
}

TEST(JsonWrite, F32IsShortestRoundTripWithFloatForm) {
  struct Case {
    float in;
    const char* out;
  } cases[] = {
      {0.6f, "0.6"},
      {1.0f, "1.0"},
      {0.25f, "0.25"},
      {-2.0f, "-2.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1e20f, "1e20"},
      {1.5e-7f, "1.5e-7"},
      // Plain notation over the usual range, so whole numbers keep their ".0".
      {100000.0f, "100000.0"},
      {-1e10f, "-10000000000.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {1e-4f, "0.0001"},
      {1.25e-6f, "0.00000125"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_json_text(c.in), c.out);

  // Every text reads back as the same 32-bit value: a few landmarks, then a sweep over the
  // finite bit patterns of both signs.
  std::vector<float> values{0.1f, 3.4028235e38f, 1.17549435e-38f, 1e-45f, 123456.79f, 16777216.0f};
  for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x0000b6a7u) {
    values.push_back(std::bit_cast<float>(bits));
    values.push_back(-std::bit_cast<float>(bits));
  }
  for (float f : values) {
    auto text = f32_to_json_text(f);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    auto back = json::read_f32(*parsed);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(&*back, &f, sizeof f), 0) << text;
  }
}

TEST(JsonWrite, FieldWritersBuildACompactObject) {
  std::string out = "{";
  bool any = false;
  json_field_bool(out, any, "on", true);
  json_field_f32(out, any, "v", 0.6f);
  json_field_f32(out, any, "n", std::nanf(""));
  std::vector<std::string> keys{"Ctrl", "A\"lt"};
  json_field_str(out, any, "keys", keys);
  json_field_str(out, any, "none", std::vector<std::string>{});
  json_field_u64(out, any, "count", 18446744073709551615ull);
  json_field_i64(out, any, "at", -5);
  out.push_back('}');
  EXPECT_EQ(out, R"({"on":true,"v":0.6,"n":null,"keys":["Ctrl","A\"lt"],"none":[],)"
                 R"("count":18446744073709551615,"at":-5})");
  EXPECT_TRUE(any);
}

TEST(JsonParse, KeepsTheThreeNumberClasses) {
  auto v = json::parse(R"([0, 5, -5, -0, 1.0, 3e2, 18446744073709551615, 18446744073709551616,
                           -9223372036854775808, -9223372036854775809])");
  ASSERT_TRUE(v);
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(std::signbit(a[3].get<double>()));
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_unsigned());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_TRUE(a[8].is_number_integer());
  EXPECT_TRUE(a[9].is_number_float());
}

TEST(JsonParse, RefusesMalformedDeepAndHugeInput) {
  EXPECT_FALSE(json::parse("{"));
  EXPECT_FALSE(json::parse("[1,]"));
  EXPECT_FALSE(json::parse("\"\xC3(\""));
  EXPECT_FALSE(json::parse(""));
  EXPECT_FALSE(json::parse("{} x"));
  EXPECT_FALSE(json::parse(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')));
  EXPECT_FALSE(json::parse("[1,2,3]", {.max_depth = 128, .max_bytes = 4}));
  // A repeated key keeps its last value, as the value model does.
  auto v = json::parse(R"({"a":1,"a":{"b":2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":{"b":2}})");
}

TEST(JsonRead, PrimitiveReadersAndTheirErrorTexts) {
  auto err = [](auto r) { return r ? std::string("<ok>") : r.error(); };
  auto p = [](const char* t) { return *json::parse(t); };
  EXPECT_EQ(err(json::read_bool(p("1"))), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(err(json::read_bool(p("\"true\""))),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(err(json::read_string(p("null"))), "invalid type: null, expected a string");
  EXPECT_EQ(err(json::read_string(p("[1]"))), "invalid type: sequence, expected a string");
  EXPECT_EQ(err(json::read_string(p("{}"))), "invalid type: map, expected a string");
  EXPECT_EQ(err(json::read_string(p("false"))), "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(err(json::read_u32(p("300.0"))), "invalid type: floating point `300.0`, expected u32");
  EXPECT_EQ(err(json::read_u32(p("-0"))), "invalid type: floating point `-0.0`, expected u32");
  EXPECT_EQ(err(json::read_u32(p("-1"))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(err(json::read_u32(p("4294967296"))),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*json::read_u32(p("4294967295")), 4294967295u);
  EXPECT_EQ(err(json::read_u8(p("256"))), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(err(json::read_i32(p("2147483648"))),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(*json::read_i32(p("-2147483648")), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(err(json::read_i64(p("9223372036854775808"))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(err(json::read_i64(p("1e3"))), "invalid type: floating point `1000.0`, expected i64");
  EXPECT_EQ(err(json::read_f32(p("\"1\""))), "invalid type: string \"1\", expected f32");
  EXPECT_EQ(err(json::read_string_map(p("null"))), "invalid type: null, expected a map");
  EXPECT_EQ(err(json::read_string_map(p(R"({"a":1})"))),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(err(json::read_string_list(p(R"(["a",5])"))),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(err(json::read_string_list(p("{}"))), "invalid type: map, expected a sequence");
  // Values built in memory hold small non-negative integers as signed numbers.
  EXPECT_EQ(*json::read_u8(json::Value(7)), 7);
}

TEST(JsonRead, F32ConversionRoundsAndSaturatesToInfinity) {
  auto f = [](const char* t) { return *json::read_f32(*json::parse(t)); };
  EXPECT_EQ(f("1"), 1.0f);
  EXPECT_EQ(f("0.6000000238418579"), 0.6f);
  EXPECT_EQ(f("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(f("-1e39"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f("1e308"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(f("3.4028235e38"), std::numeric_limits<float>::max());
  // Just below the rounding midpoint above the largest float still rounds down to it.
  EXPECT_EQ(f("3.40282356e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(f("18446744073709551615"), 18446744073709551616.0f);
  EXPECT_TRUE(std::signbit(f("-0")));
}

struct Pair {
  std::string a;
  std::uint32_t b = 7;
  bool operator==(const Pair&) const = default;
};

TEST(JsonRecord, ReadForms) {
  const json::Record<Pair> r{
      "Pair",
      json::field("a", &Pair::a).required().alias("alpha"),
      json::field("b", &Pair::b),
  };
  auto p = [](const char* t) { return *json::parse(t); };
  auto err = [](auto res) { return res ? std::string("<ok>") : res.error(); };

  EXPECT_EQ(*r.read(p(R"({"a":"x","zzz":{"deep":[1,2,{}]}})")), (Pair{"x", 7}));
  EXPECT_EQ(*r.read(p(R"({"alpha":"x","b":1})")), (Pair{"x", 1}));
  EXPECT_EQ(*r.read(p(R"(["x"])")), (Pair{"x", 7}));
  EXPECT_EQ(err(r.read(p(R"({"a":"x","alpha":"y"})"))), "duplicate field `a`");
  EXPECT_EQ(err(r.read(p(R"({"b":1})"))), "missing field `a`");
  // A bad value is reported before a missing required field.
  EXPECT_EQ(err(r.read(p(R"({"b":-1})"))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(err(r.read(p("[]"))), "invalid length 0, expected struct Pair with 2 elements");
  EXPECT_EQ(err(r.read(p(R"(["x",1,2])"))), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(err(r.read(p(R"(["x",-1,2])"))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(err(r.read(p("\"x\""))), "invalid type: string \"x\", expected struct Pair");
  EXPECT_EQ(err(r.read(p("null"))), "invalid type: null, expected struct Pair");
  EXPECT_EQ(err(r.read_map(p("[]"))), "invalid type: sequence, expected a map");
  EXPECT_EQ(err(r.read_seq(p("{}"))), "invalid type: map, expected a sequence");
  EXPECT_EQ(r.field_index("alpha"), 0u);
  EXPECT_EQ(r.field_index("b"), 1u);
  EXPECT_EQ(r.field_index("A"), std::nullopt);
}

// A record with every built-in member form, a read-only field, a nested record and a custom
// form; the writers are checked against the exact text both ways.
struct Inner {
  bool on = true;
  float level = 0.6f;
  bool operator==(const Inner&) const = default;
};
const json::Record<Inner>& json_record(std::type_identity<Inner>) {
  static const json::Record<Inner> record{
      "Inner",
      json::field("on", &Inner::on),
      json::field("level", &Inner::level),
  };
  return record;
}

enum class Mode { Slow, Fast };
struct Outer {
  std::string name;
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::optional<std::int32_t> maybe;
  std::vector<Inner> inners;
  Inner inner;
  Mode mode = Mode::Slow;
  std::string old;
  bool operator==(const Outer&) const = default;
};
json::ReadResult<Mode> read_mode(const json::Value& v) {
  auto s = json::read_string(v);
  if (!s) return std::unexpected(s.error());
  if (*s == "slow") return Mode::Slow;
  if (*s == "fast") return Mode::Fast;
  return std::unexpected(json::invalid_value(v, "slow or fast"));
}
void write_mode(std::string& out, const Mode& m) {
  json_write_string(out, m == Mode::Fast ? "fast" : "slow");
}
const json::Record<Outer>& json_record(std::type_identity<Outer>) {
  using O = Outer;
  static const json::Record<O> record{
      "Outer",
      json::field("name", &O::name),
      json::field("u8", &O::u8),
      json::field("u32", &O::u32),
      json::field("u64", &O::u64),
      json::field("i32", &O::i32),
      json::field("i64", &O::i64),
      json::field("f32", &O::f32),
      json::field("list", &O::list),
      json::field("map", &O::map),
      json::field("maybe", &O::maybe),
      json::field("inners", &O::inners),
      json::field("inner", &O::inner),
      json::field("mode", &O::mode,
                  {read_mode, write_mode,
                   [](const Mode& m) { return json::Value(m == Mode::Fast ? "fast" : "slow"); }}),
      json::field("old", &O::old).read_only(),
  };
  return record;
}

TEST(JsonRecord, OneFieldListDrivesBothWritersAndTheReader) {
  const Outer o{.name = "n\"",
                .u8 = 255,
                .u32 = 4294967295u,
                .u64 = 18446744073709551615u,
                .i32 = -7,
                .i64 = 42,
                .f32 = 1.5f,
                .list = {"a", "b"},
                .map = {{"z", "1"}, {"", "e"}},
                .maybe = 3,
                .inners = {{false, 0.25f}, {}},
                .inner = {false, -0.0f},
                .mode = Mode::Fast,
                .old = "x"};
  auto text = json::record_text(o);
  EXPECT_EQ(text, R"({"name":"n\"","u8":255,"u32":4294967295,"u64":18446744073709551615,"i32":-7,)"
                  R"("i64":42,"f32":1.5,"list":["a","b"],"map":{"":"e","z":"1"},"maybe":3,)"
                  R"("inners":[{"on":false,"level":0.25},{"on":true,"level":0.6}],)"
                  R"("inner":{"on":false,"level":-0.0},"mode":"fast"})");
  auto value = json::record_value(o);
  EXPECT_EQ(value.dump(),
            R"({"f32":1.5,"i32":-7,"i64":42,"inner":{"level":-0.0,"on":false},)"
            R"("inners":[{"level":0.25,"on":false},{"level":0.6000000238418579,"on":true}],)"
            R"("list":["a","b"],"map":{"":"e","z":"1"},"maybe":3,"mode":"fast","name":"n\"",)"
            R"("u32":4294967295,"u64":18446744073709551615,"u8":255})");
  // Non-negative integers are held as the parser holds them, so written values compare equal
  // to their reread text in type as well.
  EXPECT_TRUE(value["i64"].is_number_unsigned());
  EXPECT_TRUE(value["i32"].is_number_integer() && !value["i32"].is_number_unsigned());

  Outer back = o;
  back.old.clear();  // read, never written
  EXPECT_EQ(json::read_record<Outer>(*json::parse(text)).value(), back);
  EXPECT_EQ(json::read_record<Outer>(value).value(), back);
  EXPECT_EQ(json::read_record<Outer>(*json::parse(R"({"old":"y","maybe":null})")).value().old, "y");

  Outer none;
  EXPECT_NE(json::record_text(none).find(R"("maybe":null,"inners":[],)"), std::string::npos);
  EXPECT_TRUE(json::record_value(none)["maybe"].is_null());
  none.f32 = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(json::record_text(none).find(R"("f32":null,)"), std::string::npos);
  EXPECT_TRUE(json::record_value(none)["f32"].is_null());

  auto err = [](const char* t) { return json::read_record<Outer>(*json::parse(t)).error(); };
  EXPECT_EQ(err(R"({"mode":"medium"})"), "invalid value: string \"medium\", expected slow or fast");
  EXPECT_EQ(err(R"({"inner":{"level":"x"}})"), "invalid type: string \"x\", expected f32");
  EXPECT_EQ(err(R"({"inners":[5]})"), "invalid type: integer `5`, expected struct Inner");
  EXPECT_EQ(err(R"({"maybe":1.5})"), "invalid type: floating point `1.5`, expected i32");
}

// A value passed along and an enumeration written by name.
std::string_view mode_name(Mode m) {
  return m == Mode::Fast ? "fast" : "slow";
}
struct Passed {
  Mode mode = Mode::Slow;
  json::JsonPtr extra;
};
const json::Record<Passed>& json_record(std::type_identity<Passed>) {
  static const json::Record<Passed> record{
      "Passed",
      json::field("mode", &Passed::mode, json::named<Mode, mode_name>()),
      json::field("extra", &Passed::extra),
  };
  return record;
}

TEST(JsonRecord, PassedValuesAndNamedEnumerations) {
  Passed p{Mode::Fast, std::make_shared<const json::Value>(
                           json::Value{{"z", 1}, {"a", json::Value::array({"\xC3(", 1.5})}})};
  EXPECT_EQ(json::record_text(p), R"({"mode":"fast","extra":{"a":["�(",1.5],"z":1}})");
  EXPECT_EQ(json::record_value(p)["extra"], *p.extra);
  EXPECT_EQ(json::record_value(p)["mode"], "fast");
  p.extra.reset();
  EXPECT_EQ(json::record_text(p), R"({"mode":"fast","extra":null})");
  EXPECT_TRUE(json::record_value(p)["extra"].is_null());

  auto value = json::Codec<json::JsonPtr>::read(*json::parse(R"({"k":[1,null]})"));
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((**value)["k"][0], 1);
  auto null = json::Codec<json::JsonPtr>::read(json::Value());
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, nullptr);
}

TEST(JsonRead, CommandArgumentErrors) {
  auto read = [](const json::Value& args) {
    return json::read_command_arg("save_it", "item", args, json::read_u32);
  };
  EXPECT_EQ(*read(*json::parse(R"({"item":3})")), 3u);
  EXPECT_EQ(read(*json::parse(R"({"item":null})")).error(),
            "invalid args `item` for command `save_it`: invalid type: null, expected u32");
  EXPECT_EQ(read(*json::parse(R"({})")).error(),
            "invalid args `item` for command `save_it`: command save_it missing required key item");
  EXPECT_EQ(json::bytes_payload_for_key("c", "k"),
            "command c expected a value for key k but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace tolvera
