#include "engine/ticket.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "peers/test_ca.hpp"
#include "peers/ticket_endpoint.hpp"

namespace tolvera {
namespace {

constexpr int64_t kNow = 1'700'000'000;

TEST(TicketBody, FormsKeepByteOrderAndMapTheirValues) {
  TicketRequest join;
  join.join = true;
  join.room = "ABC";
  join.role = "Listener";
  join.region = "sa";
  join.purpose = "first_test";
  join.legal_gate = true;
  join.device = "  Mic  ";
  EXPECT_EQ(
      ticket_request_body(join),
      R"({"join":true,"legal_gate":true,"mic":{"device":"Mic","platform":"desktop"},)"
      R"("prepare_voice":true,"purpose":"first_test","region":"sa","role":"participant","room":"ABC"})");
  join.role = "listener";
  join.legal_gate = false;
  join.device = " \t ";
  EXPECT_EQ(
      ticket_request_body(join),
      R"({"join":true,"prepare_voice":true,"purpose":"first_test","region":"sa","role":"listener","room":"ABC"})");

  TicketRequest own;
  own.room = "R1";
  own.visibility = "Public";
  EXPECT_EQ(ticket_request_body(own),
            R"({"prepare_voice":true,"room":"R1","visibility":"private"})");
  own.visibility = "public";
  EXPECT_EQ(ticket_request_body(own),
            R"({"prepare_voice":true,"room":"R1","visibility":"public"})");

  TicketRequest one_to_one;
  EXPECT_EQ(ticket_request_body(one_to_one), R"({"prepare_voice":true})");
}

TEST(TicketBody, DeviceIsCutAfter160Characters) {
  TicketRequest r;
  std::string name;
  for (int i = 0; i < 200; ++i) name += "é";
  r.device = name;
  auto body = nlohmann::json::parse(ticket_request_body(r));
  EXPECT_EQ(body["mic"]["device"].get<std::string>(), name.substr(0, 320));
}

TEST(TicketUrl, TrailingSlashesGo) {
  EXPECT_EQ(ticket_request_url("http://h:1///"), "http://h:1/api/translate/session");
  EXPECT_EQ(ticket_request_url("http://h:1"), "http://h:1/api/translate/session");
  EXPECT_EQ(web_base_url(std::string_view(" https://w.example/ ")), "https://w.example");
  EXPECT_TRUE(web_base_url(std::string_view("httpx://w.example")).starts_with("https://"));
  EXPECT_TRUE(web_base_url(std::string_view("ftp://w.example")).starts_with("https://"));
  EXPECT_TRUE(web_base_url(std::nullopt).starts_with("https://"));
}

TEST(TicketExpiry, AcceptedFormsAndRejections) {
  EXPECT_EQ(parse_expires_at("2030-01-01T00:00:00"), 1893456000);
  EXPECT_EQ(parse_expires_at("2030-01-01T00:00:00Z"), 1893456000);
  EXPECT_EQ(parse_expires_at(" 2030-01-01 00:00:00.123+02:00 "), 1893448800);
  EXPECT_EQ(parse_expires_at("2030-01-01t00:00:00-01:30"), 1893456000 + 5400);
  EXPECT_EQ(parse_expires_at("1969-12-31T23:59:59z"), -1);
  EXPECT_EQ(parse_expires_at("2030-13-01T00:00:00"), std::nullopt);
  EXPECT_EQ(parse_expires_at("2030-01-01T00:00:00+0200"), std::nullopt);
  EXPECT_EQ(parse_expires_at("2030-01-01T24:00:00"), std::nullopt);

  auto expiry = [](std::string value) {
    auto o = ticket_outcome(
        200, R"({"ws_url":"ws://h","token":"t","session_id":"s","expires_at":)" + value + "}",
        kNow);
    return std::get<TranslateTicket>(o).expires_at;
  };
  EXPECT_EQ(expiry(R"("2030-13-01T00:00:00")"), kNow + 240);
  EXPECT_EQ(expiry("1893456000"), kNow + 240);
}

struct Refusal {
  long status;
  const char* body;
  const char* code;     // Refused code, or "" for Failed
  const char* message;  // Refused or Failed message
};

TEST(TicketAnswer, RefusalTable) {
  const Refusal cases[] = {
      {403, R"({"error":" feature_soon "})", "org_blocked",
       "sua empresa ainda não liberou o app de PC para você [feature_soon]"},
      {403, R"({"error":"org_blocked"})", "unauthorized",
       "sessão expirada: entre de novo na sua conta"},
      {403, R"({"error":"forbidden"})", "room_forbidden",
       "o anfitrião não admitiu você nesta Sala"},
      {409, "{}", "room_in_use", "o link desta chamada já pertence a outra conta"},
      {409, R"({"error":"x"})", "", "ingresso de sessão falhou: HTTP 409 x"},
      {500, "", "", "ingresso de sessão falhou: HTTP 500"},
      {503, "not json", "", "ingresso de sessão falhou: HTTP 503"},
      {402, R"({"error":"host_no_minutes"})", "no_minutes",
       "sem minutos: compre minutos ou mude de plano"},
      {402, R"({"reason":"host_no_minutes"})", "host_no_minutes",
       "os minutos de quem criou a Sala acabaram"},
      {401, "", "unauthorized", "sessão expirada: entre de novo na sua conta"},
      {400, R"({"error":"room_required"})", "room_not_found",
       "essa Sala não existe (confira o link ou o código)"},
      {404, R"({"error":"room_not_found"})", "room_not_found",
       "essa Sala não existe (confira o link ou o código)"},
      {410, "", "room_ended", "essa Sala foi encerrada"},
      {503, R"({"error":"no_server"})", "no_server",
       "nenhum servidor de tradução disponível agora; tente de novo em instantes"},
      {200, R"({"ws_url":"https://h","token":"t","session_id":"s"})", "",
       "ingresso de sessão inválido (sem ws_url/token/session_id)"},
      {200, R"({"ws_url":"wss://h","token":"  ","session_id":"s"})", "",
       "ingresso de sessão inválido (sem ws_url/token/session_id)"},
      {200, "not json", "", "ingresso de sessão inválido (sem ws_url/token/session_id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    TicketOutcome o = ticket_outcome(c.status, c.body, kNow);
    if (*c.code) {
      ASSERT_TRUE(std::holds_alternative<TicketRefused>(o));
      EXPECT_EQ(std::get<TicketRefused>(o).code, c.code);
      EXPECT_EQ(std::get<TicketRefused>(o).message, c.message);
    } else {
      ASSERT_TRUE(std::holds_alternative<TicketFailed>(o));
      EXPECT_EQ(std::get<TicketFailed>(o).message, c.message);
    }
  }
}

// The speaker filter is copied and written to the page recursively: an answer nested past the
// bound is read as malformed, whatever its status.
TEST(TicketAnswer, NestingPastTheBoundIsMalformed) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ticket = [](const std::string& filter) {
    return R"({"ws_url":"wss://h","token":"t","session_id":"s","speaker_filter":{"f":)" + filter +
           "}}";
  };
  auto kept = ticket_outcome(200, ticket(nested(62)), kNow);
  ASSERT_TRUE(std::holds_alternative<TranslateTicket>(kept));
  EXPECT_EQ(std::get<TranslateTicket>(kept).speaker_filter->dump().size(), 6u + 124u);

  const struct {
    long status;
    std::string body;
    const char* message;
  } cases[] = {
      {200, ticket(nested(63)), "ingresso de sessão inválido (sem ws_url/token/session_id)"},
      {200, nested(400'000), "ingresso de sessão inválido (sem ws_url/token/session_id)"},
      {503, R"({"error":"no_server","x":)" + nested(64) + "}",
       "ingresso de sessão falhou: HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TicketOutcome o = ticket_outcome(c.status, c.body, kNow);
    ASSERT_TRUE(std::holds_alternative<TicketFailed>(o));
    EXPECT_EQ(std::get<TicketFailed>(o).message, c.message);
  }
}

TEST(TicketAnswer, StartingAndApproval) {
  auto starting = [](const char* body) {
    return std::get<TicketStarting>(ticket_outcome(503, body, kNow));
  };
  EXPECT_EQ(starting(R"({"error":"starting","eta_s":5000})").eta_s, 900u);
  EXPECT_EQ(starting(R"({"error":"starting","eta_s":2.5})").eta_s, 3u);
  EXPECT_EQ(starting(R"({"error":"starting"})").eta_s, 60u);
  EXPECT_EQ(starting(R"({"error":"starting","retry_after_s":-1})").retry_after_s, 10u);
  EXPECT_EQ(starting(R"({"error":"starting","retry_after_s":1e30})").retry_after_s, UINT64_MAX);
  auto approval = [](const char* body) {
    return std::get<TicketApproval>(ticket_outcome(403, body, kNow)).status;
  };
  EXPECT_EQ(approval(R"({"error":"approval_required"})"), "pending");
  EXPECT_EQ(approval(R"({"error":"approval_required","status":""})"), "");
}

TEST(TicketAnswer, ValidTicketReadsEveryFact) {
  auto o = ticket_outcome(201, R"({"ws_url":" wss://s.example/ws ","token":"T","session_id":"S",
    "seconds_left":12.5,"pod":{"id":"p1","region":"sa"},"room":{"owner":true,"role":"host",
    "billing":{"payer":"host","policy":"p"}},"voice":{"state":"ready"},"speaker_filter":{"a":1},
    "desktop":{"process_capture":false}})",
                          kNow);
  const auto& t = std::get<TranslateTicket>(o);
  EXPECT_EQ(t.ws_url, "wss://s.example/ws");
  EXPECT_EQ(t.expires_at, kNow + 240);
  EXPECT_EQ(t.seconds_left, 12.5);
  EXPECT_EQ(t.in_factor, 0.5);
  EXPECT_EQ(t.pod_id, "p1");
  EXPECT_EQ(t.pod_region, "sa");
  EXPECT_TRUE(t.room_owner);
  EXPECT_EQ(t.billing_payer, "host");
  EXPECT_EQ(t.voice_state, "ready");
  EXPECT_EQ(t.speaker_filter, nlohmann::json({{"a", 1}}));
  EXPECT_EQ(t.process_capture, false);
  EXPECT_EQ(t.loopback_cancel, std::nullopt);
}

// Against a real endpoint: the request on the wire and the transport failures.
class TicketWire : public ::testing::Test {
 protected:
  static TicketOutcome request(const TicketRequest& r,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return request_session_ticket_blocking(
        r, [] { return kNow; }, timeout);
  }
};

TEST_F(TicketWire, PostsToTheSessionPathWithTheBearerToken) {
  test::TicketEndpoint web;
  web.answer(200, R"({"ws_url":"ws://127.0.0.1:9/x","token":"wt","session_id":"sid"})");
  TicketRequest r;
  r.web_base = web.base_url() + "///";
  r.token = "tok";
  auto o = request(r);
  ASSERT_TRUE(std::holds_alternative<TranslateTicket>(o));
  EXPECT_EQ(std::get<TranslateTicket>(o).session_id, "sid");
  auto seen = web.wait_request(0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->request_line, "POST /api/translate/session");
  EXPECT_EQ(seen->authorization, "Bearer tok");
  EXPECT_EQ(seen->body, R"({"prepare_voice":true})");
}

TEST_F(TicketWire, SilentEndpointTimesOutAndClosedPortIsANetworkFailure) {
  test::TicketEndpoint web;
  web.stay_silent();
  TicketRequest r;
  r.web_base = web.base_url();
  auto o = request(r, std::chrono::milliseconds(300));
  EXPECT_EQ(std::get<TicketFailed>(o).message, "ingresso de sessão: tempo esgotado");

  uint16_t closed_port;
  {
    test::TicketEndpoint gone;
    closed_port = gone.port();
  }
  r.web_base = "http://127.0.0.1:" + std::to_string(closed_port);
  EXPECT_EQ(std::get<TicketFailed>(request(r)).message, "ingresso de sessão: falha de rede");
}

TEST_F(TicketWire, HttpsIsVerifiedAgainstTheTrustedCa) {
  const auto& ca = test::test_ca();
  test::TicketEndpoint web({.tls = ca.issue({"localhost"})});
  web.answer(403, R"({"error":"approval_required","status":"waiting"})");
  TicketRequest r;
  r.web_base = web.base_url();
  EXPECT_EQ(std::get<TicketApproval>(request(r)).status, "waiting");

  test::TicketEndpoint wrong_host({.tls = ca.issue({"other.example"})});
  r.web_base = wrong_host.base_url();
  EXPECT_EQ(std::get<TicketFailed>(request(r)).message, "ingresso de sessão: falha de rede");
}

}  // namespace
}  // namespace tolvera
