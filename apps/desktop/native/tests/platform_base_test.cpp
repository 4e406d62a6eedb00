// The small platform pieces every module leans on: the log facade, the environment and
// the per-user folders.
#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

TEST(LogFacade, FiltersByLevelAndKeepsTarget) {
  test::LogCapture capture;
  log::set_max_level(log::Level::Warn);
  log::info("tolvera_translate_lib::x", "hidden {}", 1);
  log::warn("tolvera_translate_lib::x", "shown {}", 2);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "tolvera_translate_lib::x");
  EXPECT_EQ(records[0].message, "shown 2");
}

TEST(LogFacade, ParsesLevelNames) {
  EXPECT_EQ(log::parse_level("WARN"), log::Level::Warn);
  EXPECT_EQ(log::parse_level("off"), log::Level::Off);
  EXPECT_EQ(log::parse_level("loud"), std::nullopt);
}

TEST(Env, InvalidUtf8CountsAsUnset) {
  test::ScopedEnv good("TOLVERA_T_GOOD", "olá");
  test::ScopedEnv bad("TOLVERA_T_BAD", "\xC3\x28");
  test::ScopedEnv gone("TOLVERA_T_GONE", nullptr);
  EXPECT_EQ(platform::env_var("TOLVERA_T_GOOD"), "olá");
  EXPECT_EQ(platform::env_var("TOLVERA_T_BAD"), std::nullopt);
  EXPECT_EQ(platform::env_or_default("TOLVERA_T_GONE", "x"), "x");
  EXPECT_EQ(platform::env_or_default("TOLVERA_T_BAD", "x"), "x");
}

TEST(Env, DefaultReplacesBlankValuesAndValuesLoseSurroundingSpace) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"", "dflt"},
      {" \t\n ", "dflt"},
      {"\u00A0\u3000", "dflt"},  // Unicode spaces only
      {"  https://a.example  ", "https://a.example"},
      {"\u2003olá mundo\u2003", "olá mundo"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv v("TOLVERA_T_VAL", c.value);
    EXPECT_EQ(platform::env_or_default("TOLVERA_T_VAL", "dflt"), c.expected) << c.value;
  }
}

TEST(Paths, FollowXdgAndFallBackToHome) {
  test::ScopedEnv home("HOME", "/home/u");
  {
    test::ScopedEnv cfg("XDG_CONFIG_HOME", "/cfg");
    test::ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(platform::config_dir(), std::filesystem::path("/cfg/com.tolvera.desktop"));
    EXPECT_EQ(platform::data_dir(),
              std::filesystem::path("/home/u/.local/share/com.tolvera.desktop"));
  }
  test::ScopedEnv cfg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(platform::config_dir(), std::filesystem::path("/home/u/.config/com.tolvera.desktop"));
}

TEST(Base64, StandardAlphabetWithPaddingBothWays) {
  struct Case {
    std::string bytes, text;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {std::string("\xFB\xFF\xBF", 3), "+/+/"}}) {
    EXPECT_EQ(platform::base64_encode(c.bytes), c.text);
    EXPECT_EQ(platform::base64_decode(c.text), c.bytes);
  }
  EXPECT_EQ(platform::base64_decode("Zm9"), std::nullopt);
  EXPECT_EQ(platform::base64_decode("Zm-v"), std::nullopt);
}

TEST(ManualClock, SleepAdvancesVirtualTime) {
  platform::fake::ManualClock clock;
  auto start = clock.now();
  clock.sleep_for(std::chrono::seconds(3));
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(3500));
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

}  // namespace
}  // namespace tolvera
