// The pages' key-value store in the credential vault, through the real dispatcher and the
// blocking pool.

#include "shell/commands_fixture.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

class VaultCommands : public test::CommandsTest {};

TEST_F(VaultCommands, ValuesRoundTripWhateverTheirSize) {
  EXPECT_EQ(call("kv_get", R"({"key":"never"})"), "null");
  EXPECT_EQ(call("kv_remove", R"({"key":"never"})"), "null");

  EXPECT_EQ(call("kv_set", R"({"key":"empty","value":""})"), "null");
  EXPECT_EQ(call("kv_get", R"({"key":"empty"})"), R"("")");

  std::string long_value;
  while (long_value.size() < 5000) long_value += "ação→🙂";
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"long multibyte", long_value},
      {"then short", "s"},
      {"quotes and controls", "a\"b\\c\n\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("kv_set", json{{"key", "sb-session"}, {"value", c.value}}.dump()), "null");
    auto got = call("kv_get", R"({"key":"sb-session"})");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(json::parse(*got), c.value);
  }

  EXPECT_EQ(call("kv_remove", R"({"key":"sb-session"})"), "null");
  EXPECT_EQ(call("kv_get", R"({"key":"sb-session"})"), "null");
}

TEST_F(VaultCommands, ArgumentsMustBeTexts) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  const Case cases[] = {
      {"kv_get", R"({"key":5})", "key"},
      {"kv_get", R"({})", "key"},
      {"kv_set", R"({"key":"a","value":null})", "value"},
      {"kv_remove", R"({"key":["a"]})", "key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_TRUE(
        err(c.command, c.args)
            .starts_with(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command)));
  }
  EXPECT_EQ(call("kv_get", R"({"key":"a"})"), "null") << "the refused set stored nothing";
}

}  // namespace
}  // namespace tolvera
