// The small platform pieces every module leans on: the log facade, and the real environment
// with its per-user folders and interface language. The environment tests set process
// variables on purpose: the process is what the real backend reads.
#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform_fake/fake_services.hpp"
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
  auto env = platform::process_environment();
  EXPECT_EQ(env->var("TOLVERA_T_GOOD"), "olá");
  EXPECT_EQ(env->var("TOLVERA_T_BAD"), std::nullopt);
  EXPECT_EQ(env->var_or("TOLVERA_T_GONE", "x"), "x");
  EXPECT_EQ(env->var_or("TOLVERA_T_BAD", "x"), "x");
  // The fake follows the same rule.
  platform::fake::FakeEnvironment fake;
  fake.set("TOLVERA_T_BAD", "\xC3\x28");
  EXPECT_EQ(fake.var("TOLVERA_T_BAD"), std::nullopt);
  EXPECT_EQ(fake.var_or("TOLVERA_T_BAD", "x"), "x");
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
  auto env = platform::process_environment();
  for (const auto& c : cases) {
    test::ScopedEnv v("TOLVERA_T_VAL", c.value);
    EXPECT_EQ(env->var_or("TOLVERA_T_VAL", "dflt"), c.expected) << c.value;
  }
}

TEST(Paths, FollowXdgAndFallBackToHome) {
  auto env = platform::process_environment();
  test::ScopedEnv home("HOME", "/home/u");
  {
    test::ScopedEnv cfg("XDG_CONFIG_HOME", "/cfg");
    test::ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(env->config_dir(), std::filesystem::path("/cfg/com.tolvera.desktop"));
    EXPECT_EQ(env->data_dir(), std::filesystem::path("/home/u/.local/share/com.tolvera.desktop"));
  }
  test::ScopedEnv cfg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(env->config_dir(), std::filesystem::path("/home/u/.config/com.tolvera.desktop"));
}

TEST(UiLanguage, FollowsTheLocaleVariables) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* tag;
  } cases[] = {
      {"pt_PT:en", nullptr, nullptr, "de_DE.UTF-8", "pt-PT"},
      {nullptr, nullptr, nullptr, "pt_BR.UTF-8", "pt-BR"},
      {":", "C", "fr_FR@euro", "de_DE", "fr-FR"},
      {"", "POSIX", nullptr, "zh_CN.utf8", "zh-CN"},
      {nullptr, "C.UTF-8", nullptr, nullptr, "en-US"},
      {nullptr, nullptr, nullptr, nullptr, "en-US"},
      {"ca_ES", nullptr, nullptr, nullptr, "ca-ES"},
      {"PT_pt", nullptr, nullptr, nullptr, "PT-pt"},
  };
  auto env = platform::process_environment();
  for (const auto& c : cases) {
    test::ScopedEnv a("LANGUAGE", c.language);
    test::ScopedEnv b("LC_ALL", c.lc_all);
    test::ScopedEnv m("LC_MESSAGES", c.lc_messages);
    test::ScopedEnv d("LANG", c.lang);
    EXPECT_EQ(env->ui_language(), c.tag);
  }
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
