// The restart check after a settings change, on a real run against the translation peer.
#include "shell/hello_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/store.hpp"
#include "support/translation_run.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HelloCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings settings;
    settings.translateIn = false;
    settings.targetLang = "en";
    run_.emplace(settings);
    if (!run_->sound()) GTEST_SKIP() << run_->error();
    ASSERT_TRUE(run_->error().empty()) << run_->error();
    ASSERT_TRUE(run_->command("start_translation"));
    first_ = run_->server().wait_connection(0, 30s);
    ASSERT_TRUE(first_);
    ASSERT_TRUE(first_->wait_hello(30s));
  }
  void TearDown() override {
    if (run_ && run_->sound()) run_->stop();
  }
  void change(const std::function<void(Settings&)>& edit) {
    Settings settings = settings_load(run_->app());
    edit(settings);
    ASSERT_TRUE(settings_save(run_->app(), settings));
  }
  bool running() { return engine_is_running(*run_->record()); }
  // Answers the stopping session's goodbye, as the server does.
  void answer_bye() {
    for (int i = 0; i < 300; ++i) {
      auto m = first_->next_text(100ms);
      if (m && json::parse(*m)["type"] == "bye") {
        first_->send_text(R"({"type":"bye"})");
        return;
      }
    }
    ADD_FAILURE() << "no goodbye";
  }

  test::LogCapture log_;
  std::optional<test::TranslationRun> run_;
  std::shared_ptr<test::PeerConnection> first_;
};

TEST_F(HelloCheck, AChangeTheServerDoesNotHearLeavesTheRunAlone) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> edit;
  };
  const Case cases[] = {
      {"an island setting", [](Settings& s) { s.barAnchor = "top-right"; }},
      {"original voice",
       [](Settings& s) {
         s.voiceMode = "original";
         s.targetLang = "de";
       }},
  };
  for (const auto& c : cases) {
    change(c.edit);
    hello_check(run_->app(), hello_check_generation.load());
    EXPECT_TRUE(running()) << c.what;
    EXPECT_EQ(run_->server().connection_count(), 1u) << c.what;
  }
  EXPECT_FALSE(log_.contains("reconectando"));
}

TEST_F(HelloCheck, AnOlderCheckGivesWayToTheNewest) {
  change([](Settings& s) { s.targetLang = "de"; });
  uint64_t newest = hello_check_generation.fetch_add(2) + 2;
  hello_check(run_->app(), newest - 1);
  EXPECT_TRUE(running());
  EXPECT_FALSE(log_.contains("reconectando"));
}

TEST_F(HelloCheck, ANewTargetLanguageSavedByThePagesRestartsTheRunOnceAfterABurst) {
  // The pages' own save, so the check that runs is the one the commands schedule.
  for (const char* lang : {"fr", "it", "de"})
    ASSERT_TRUE(
        run_->command("save_settings_patch", json{{"patch", {{"targetLang", lang}}}}.dump()));
  answer_bye();
  auto second = run_->server().wait_connection(1, 30s);
  ASSERT_TRUE(second);
  auto hello = second->wait_hello(30s);
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find("\"de\""), std::string::npos) << *hello;
  size_t lines = 0;
  for (const auto& r : log_.records())
    if (r.message.find("idiomas/voz mudaram com a tradução ligada (") != std::string::npos &&
        r.message.find("-> de): reconectando") != std::string::npos)
      ++lines;
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(run_->server().connection_count(), 2u);
}

}  // namespace
}  // namespace tolvera
