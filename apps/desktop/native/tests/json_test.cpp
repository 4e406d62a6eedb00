// The shared JSON pieces: compact member writers, string escaping, f32 text, the bounded
// parser and the strict record reader's building blocks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/read.hpp"
#include "json/write.hpp"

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

TEST(JsonWrite, OwnSpeakerReference) {
  EXPECT_TRUE(is_own_speaker_ref("tolvera:speaker"));
  EXPECT_TRUE(is_own_speaker_ref("  Tolvera:SPEAKER\t"));
  EXPECT_FALSE(is_own_speaker_ref("tolvera:speaker2"));
  EXPECT_FALSE(is_own_speaker_ref("tolvera speaker"));
  EXPECT_FALSE(is_own_speaker_ref(""));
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

TEST(JsonRead, RecordReaderForms) {
  json::RecordReader<Pair> r("Pair", [] { return Pair{}; });
  r.field("a", &Pair::a, json::read_string).required().alias("alpha");
  r.field("b", &Pair::b, json::read_u32);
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
  EXPECT_EQ(r.field_index("alpha"), 0u);
  EXPECT_EQ(r.field_index("A"), std::nullopt);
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
