#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/vcam/face_client.hpp"
#include "peers/test_ca.hpp"
#include "peers/ticket_endpoint.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

using test::TicketEndpoint;

// An outcome as one line: "ticket wss://x T", "retry 20", "refused expired", "failed http_500".
std::string describe(const FaceTicketOutcome& o) {
  if (auto* t = std::get_if<FaceTicket>(&o)) return "ticket " + t->ws_url + " " + t->ticket;
  if (auto* r = std::get_if<FaceTicketRetry>(&o)) return "retry " + std::to_string(r->seconds);
  if (auto* r = std::get_if<FaceTicketRefused>(&o)) return "refused " + r->code;
  return "failed " + std::get<FaceTicketFailed>(o).message;
}

class FaceTicketRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)test::test_ca(); }
  FaceTicketRequest() : web({.tls = test::test_ca().issue({"localhost", "127.0.0.1"})}) {}
  FaceTicketOutcome ask(std::string_view token = "tok") {
    return face_ticket_request(token, face_ticket_address(web.base_url() + "//"), "p07", "a2",
                               "en");
  }
  TicketEndpoint web;
};

TEST_F(FaceTicketRequest, PostsTheAvatarWithTheBearerToOneAddress) {
  web.answer(200, R"({"ws_url":"wss://face.example/s","ticket":"T","extra":1})");
  EXPECT_EQ(describe(ask(" tok ")), "ticket wss://face.example/s T");
  auto seen = web.wait_request(0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->request_line, "POST /api/face/pc-session");
  EXPECT_EQ(seen->authorization, "Bearer tok");
  EXPECT_EQ(seen->body, R"({"avatar_id":"p07","lang":"en","variation":"a2"})");
}

TEST_F(FaceTicketRequest, ATokenOfSpacesIsRefusedWithoutARequest) {
  EXPECT_EQ(describe(ask("   ")), "refused unauthorized");
  EXPECT_EQ(web.request_count(), 0u);
}

TEST_F(FaceTicketRequest, EachAnswerBecomesItsOutcome) {
  struct Row {
    int status;
    std::string body;
    std::optional<std::string> retry;
    std::string want;
  };
  const std::vector<Row> rows{
      {200, R"({"ws_url":"ws://h/s","ticket":"T"})", {}, "ticket ws://h/s T"},
      {200, R"({"ws_url":"https://h/s","ticket":"T"})", {}, "failed bad answer"},
      {200, R"({"ws_url":"wss://h/s","ticket":""})", {}, "failed bad answer"},
      {200, "not json", {}, "failed bad answer"},
      {401, R"({"error":"expired"})", {}, "refused expired"},
      {404, "", {}, "refused http_404"},
      {402, R"({"error":"pay"})", {}, "failed http_402"},
      {500, "", {}, "failed http_500"},
      {503, R"({"error":"maintenance"})", {}, "refused maintenance"},
      {503, "", {}, "refused http_503"},
      {503, R"({"error":"face_starting"})", {}, "retry 20"},
      {503, R"({"error":"face_starting"})", "3", "retry 5"},
      {503, R"({"error":"face_starting"})", "30", "retry 30"},
      {503, R"({"error":"face_starting"})", "600", "retry 60"},
      {503, R"({"error":"face_starting"})", "+7", "retry 7"},
      {503, R"({"error":"face_starting"})", "-7", "retry 20"},
  };
  for (const Row& row : rows) {
    web.answer(row.status, row.body, row.retry);
    EXPECT_EQ(describe(ask()), row.want) << row.status << " " << row.body;
  }
}

TEST(FaceTicketParts, RetryAfterIsPlainDecimalOnly) {
  EXPECT_EQ(retry_after_seconds(" 12 "), 12u);
  EXPECT_EQ(retry_after_seconds("+"), std::nullopt);
  EXPECT_EQ(retry_after_seconds("1\x7f"), std::nullopt);
  EXPECT_EQ(retry_after_seconds("99999999999999999999"), std::nullopt);
  EXPECT_EQ(retry_after_seconds(std::nullopt), std::nullopt);
}

TEST(FaceTicketParts, AFailedExchangeIsNetwork) {
  EXPECT_EQ(
      describe(face_ticket_request("t", "https://127.0.0.1:1/api/face/pc-session", "p", "v", "en")),
      "failed network");
}

TEST(FaceTicketParts, ABankAvatarIdSplitsAtItsFirstSlash) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(face_avatar_of("p07/a2"), P("p07", "a2"));
  EXPECT_EQ(face_avatar_of("p07/"), P("p07", ""));
  EXPECT_EQ(face_avatar_of("a/b/c"), P("a", "b/c"));
  EXPECT_EQ(face_avatar_of("p07"), std::nullopt);
}

// The link with a camera view the test sets and a spawn that records each session.
class FaceLinkTest : public ::testing::Test {
 protected:
  FaceLinkTest()
      : link(
            FaceLanesWiring{.clock = [] { return int64_t{0}; }, .report = {}, .frame_sink = {}},
            [this] { return avatar; },
            [this](FaceSessionKey key, std::shared_ptr<VcamFaceLanes>, FaceTicketFetcher,
                   rt::StopReceiver stop) {
              started.push_back(key);
              stops.push_back(std::move(stop));
            }) {
    previous = log::set_sink([this](const log::Record& r) { logs.emplace_back(r.message); });
  }
  ~FaceLinkTest() override { log::set_sink(previous); }
  FaceLinkContext context(std::string lang) {
    return {"https://web.example/", [] { return std::string("tok"); }, std::move(lang)};
  }

  std::optional<std::string> avatar = "p07/a2";
  std::vector<FaceSessionKey> started;
  std::vector<rt::StopReceiver> stops;
  std::vector<std::string> logs;
  log::Sink previous;
  FaceLink link;
};

TEST_F(FaceLinkTest, ASessionRunsOnlyWithARunAndABankAvatar) {
  link.sync();
  EXPECT_TRUE(started.empty());  // no run: no context
  avatar = "p07";
  link.set_context(context("en"), {});
  EXPECT_TRUE(started.empty());  // an id without a variation
  avatar = "p07/a2";
  link.sync();
  link.sync();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (FaceSessionKey{"p07", "a2", "en"}));
  EXPECT_EQ(std::ranges::count(logs, "[face] link for p07/a2 (en)"), 1);
  EXPECT_FALSE(stops[0].stop_requested());
}

TEST_F(FaceLinkTest, AChangedLanguageReplacesTheSessionAndAStopEndsIt) {
  link.set_context(context("en"), {});
  link.set_context(context("en"), {});
  EXPECT_EQ(started.size(), 1u);
  link.set_context(context("es"), {});
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(stops[0].stop_requested());
  EXPECT_EQ(started[1].lang, "es");
  avatar.reset();  // the camera left the bank avatar
  link.sync();
  EXPECT_TRUE(stops[1].stop_requested());
  avatar = "p07/a2";
  link.clear_context();
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(link.running_key(), std::nullopt);
}

}  // namespace
}  // namespace tolvera
