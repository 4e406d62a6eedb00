// Sign-in and room links: the room-link reader, the queues' rules, links arriving while the
// application runs and links it was started with.
#include "shell/deep_links.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/shell_app.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

struct ParseCase {
  const char* text;
  std::optional<SalaLink> want;
};

SalaLink room(std::string code, std::string hear = "", std::string speak = "", bool go = false) {
  return SalaLink{std::move(code), std::move(hear), std::move(speak), go, false};
}
const SalaLink kInvalid{.invalid = true};

TEST(ParseSalaLink, ReadsRoomLinksAndNothingElse) {
  const ParseCase cases[] = {
      {"tolvera://sala/ABCD-12?hear=EN&speak=pt-pt&go=1", room("ABCD-12", "en", "pt-PT", true)},
      {"  tolvera://sala/abcd/  ", room("abcd")},
      {"tolvera://sala/abcd///?go=1", room("abcd", "", "", true)},
      {"tolvera://sala/abc", kInvalid},
      {"tolvera://sala/ab%20cd", kInvalid},
      {"tolvera://sala/", kInvalid},
      {"tolvera://sala/abcd?hear=fr&speak=xx", room("abcd", "fr", "")},
      {"tolvera://sala/abcd?hear=en&hear=xx", room("abcd")},
      {"tolvera://sala/abcd?hear=xx&hear=de", room("abcd", "de")},
      {"tolvera://sala/abcd?go=true", room("abcd")},
      {"tolvera://sala/abcd?go=1&speak", room("abcd", "", "", true)},
      {"tolvera://sala/a_b-C9?hear=zh&speak=NB", room("a_b-C9", "zh", "nb")},
      {"tolvera://sala/bad!room?go=1", kInvalid},
      {"tolvera://Sala/abcd", std::nullopt},
      {"tolvera://sala", std::nullopt},
      {"tolvera://auth/x", std::nullopt},
      {"https://sala/abcd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sala_link(c.text), c.want) << c.text;
  std::string longest = "tolvera://sala/" + std::string(64, 'a');
  EXPECT_EQ(parse_sala_link(longest), room(std::string(64, 'a')));
  EXPECT_EQ(parse_sala_link(longest + "a"), kInvalid);
}

TEST(SalaLinksQueue, MovesARepeatToTheEndAndKeepsTheNewestFive) {
  std::vector<SalaLink> queue;
  sala_links_append(queue, {room("aaaa"), room("bbbb")});
  sala_links_append(queue, {room("aaaa")});
  EXPECT_EQ(queue, (std::vector<SalaLink>{room("bbbb"), room("aaaa")}));
  sala_links_append(queue, {room("cccc"), room("dddd"), room("eeee"), room("ffff")});
  ASSERT_EQ(queue.size(), 5u);
  EXPECT_EQ(queue.front(), room("aaaa"));
  EXPECT_EQ(queue.back(), room("ffff"));
}

TEST(SignInQueue, DropsRepeatsAndOverlongLinksAndStaysBounded) {
  std::vector<std::string> queue;
  EXPECT_TRUE(queue_sign_in_link(queue, " tolvera://auth/x "));
  EXPECT_FALSE(queue_sign_in_link(queue, "tolvera://auth/x"));
  std::string at_limit = "tolvera://auth/" + std::string(kMaxSignInLinkBytes - 15, 'a');
  EXPECT_TRUE(queue_sign_in_link(queue, at_limit));
  EXPECT_FALSE(queue_sign_in_link(queue, at_limit + "b"));
  EXPECT_EQ(queue, (std::vector<std::string>{"tolvera://auth/x", at_limit}));
  for (int i = 0; i < 100; ++i) queue_sign_in_link(queue, "tolvera://auth/" + std::to_string(i));
  ASSERT_EQ(queue.size(), kMaxDeepLinks);
  EXPECT_EQ(queue.back(), "tolvera://auth/99");
}

class DeepLinkEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.add_window("main");
    app_.add_window("login");
    setup_deep_links(app_, {"tolvera"});
    app_.clear_calls();
  }
  void arrive(const nlohmann::json& urls) { app_.deliver("deep-link://new-url", urls.dump()); }
  size_t count(std::string_view event) { return app_.events_named(event).size(); }
  std::vector<SalaLink> rooms() {
    auto& state = sala_links_state(app_);
    MutexLock lock(state.mutex);
    return state.links;
  }

  test::TempDir dir_;
  test::ShellApp app_{dir_.path()};
};

TEST_F(DeepLinkEvents, ARoomAndABillingLinkQueueOneRoomAndRefreshMinutesOnce) {
  test::LogCapture log;
  arrive({"tolvera://billing/ok", "tolvera://sala/abcd", "tolvera://billing/again"});
  EXPECT_EQ(rooms(), std::vector<SalaLink>{room("abcd")});
  EXPECT_EQ(count("vq://sala-link"), 1u);
  EXPECT_EQ(count("vq://minutes-refresh"), 1u);
  EXPECT_TRUE(log.contains("deep link: 3 app link(s)"));
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{"center login", "show login", "focus login"}));
  for (const auto& r : log.records()) EXPECT_EQ(r.message.find("tolvera://"), std::string::npos);
}

TEST_F(DeepLinkEvents, ASignInLinkIsQueuedOnceAndAnnouncedToTheLoginWindow) {
  test::LogCapture log;
  const std::string link = "tolvera://auth/callback#access_token=a&refresh_token=b";
  arrive({link});
  EXPECT_TRUE(log.contains("deep link: 1 new url(s)"));
  ASSERT_EQ(app_.events_named("vq://deeplink").size(), 1u);
  EXPECT_EQ(app_.events_named("vq://deeplink")[0].label, "login");
  app_.clear_calls();
  arrive({link});
  EXPECT_TRUE(log.contains("deep link: 0 new url(s)"));
  EXPECT_EQ(count("vq://deeplink"), 1u);
  EXPECT_TRUE(app_.calls().empty());  // nobody brought forward
  EXPECT_EQ(take_deep_links_json(app_), nlohmann::json::array({link}).dump());
  EXPECT_EQ(take_deep_links_json(app_), "[]");
  for (const auto& r : log.records()) EXPECT_EQ(r.message.find("token"), std::string::npos);
}

TEST_F(DeepLinkEvents, AnOtherLinkBringsTheAppForwardWithoutQueueing) {
  arrive({"tolvera://aut"});
  EXPECT_TRUE(rooms().empty());
  EXPECT_EQ(count("vq://sala-link"), 0u);
  EXPECT_EQ(app_.calls().size(), 3u);
  EXPECT_EQ(take_deep_links_json(app_), "[]");
}

TEST_F(DeepLinkEvents, AnUnusablePayloadIsIgnoredWhole) {
  test::LogCapture log;
  const char* payloads[] = {R"("tolvera://sala/abcd")", R"(["tolvera://sala/abcd", 5])",
                            R"(["tolvera://sala/abcd", "not a url"])", "[", "{}"};
  for (const char* payload : payloads) app_.deliver("deep-link://new-url", payload);
  EXPECT_TRUE(rooms().empty());
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(log.records().empty());
}

TEST_F(DeepLinkEvents, AnOverlongSignInLinkIsDropped) {
  arrive({"tolvera://auth/" + std::string(kMaxSignInLinkBytes + 1 - 15, 'a')});
  EXPECT_EQ(take_deep_links_json(app_), "[]");
  EXPECT_EQ(count("vq://deeplink"), 0u);
}

TEST_F(DeepLinkEvents, TakenRoomLinksAreObjectsOldestFirst) {
  arrive({"tolvera://sala/abcd?hear=en", "tolvera://sala/x"});
  EXPECT_EQ(nlohmann::json::parse(take_sala_links_json(app_)), nlohmann::json::parse(R"([
              {"room":"abcd","hear":"en","speak":"","go":false,"invalid":false},
              {"room":"","hear":"","speak":"","go":false,"invalid":true}])"));
  EXPECT_EQ(take_sala_links_json(app_), "[]");
}

TEST(LaunchLinks, AreQueuedWithoutEventsOrFocus) {
  test::TempDir dir;
  test::ShellApp app(dir.path());
  app.add_window("login");
  app.launch_args = {"tolvera", "tolvera://sala/abcd-efgh", "tolvera://auth/x",
                     "tolvera://billing/ok", "--flag"};
  test::LogCapture log;
  setup_deep_links(app, {"tolvera"});
  EXPECT_EQ(take_sala_links_json(app),
            R"([{"go":false,"hear":"","invalid":false,"room":"abcd-efgh","speak":""}])");
  EXPECT_EQ(take_deep_links_json(app), R"(["tolvera://auth/x"])");
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"register tolvera", "listen deep-link://new-url",
                                                   "start links"}));
}

TEST(LaunchLinks, AFailedRegistrationIsLoggedAndLinksStillWork) {
  test::TempDir dir;
  test::ShellApp app(dir.path());
  app.register_error = "no home folder";
  app.launch_args = {"tolvera", "tolvera://auth/x"};
  test::LogCapture log;
  setup_deep_links(app, {"tolvera", "other"});
  EXPECT_TRUE(log.contains("deep link registration: no home folder"));
  auto calls = app.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "register other"), 0);
  EXPECT_EQ(take_deep_links_json(app), R"(["tolvera://auth/x"])");
}

}  // namespace
}  // namespace tolvera
