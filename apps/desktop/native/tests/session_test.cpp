#include "session/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "peers/test_ca.hpp"
#include "peers/ticket_endpoint.hpp"
#include "peers/translation_server.hpp"
#include "platform/runtime.hpp"
#include "platform_fake/fake_services.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PeerMessage;

constexpr auto kWait = 10s;

// One session task against the test peers, on virtual time.
class SessionTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  platform::fake::FakeServices fake{dir.path()};
  platform::fake::ManualClock& clock = fake.clock();
  platform::fake::ManualTimers* timers = &fake.timers();
  platform::Runtime& runtime = fake.services().runtime();
  std::optional<rt::StopSender> stop;
  std::optional<rt::Sender<Frame>> frames;
  std::optional<EngineEventReceiver> events;
  std::shared_ptr<SessionIo> io;
  std::vector<rt::StopSender> earlier_stops;
  std::vector<rt::Sender<Frame>> earlier_frames;
  std::vector<std::string> logs;
  std::vector<SessionEvent> statuses;
  std::vector<json> server_events;
  std::vector<EngineEvent::ServerClosed> closed;

  SessionTest() { io = make_io(); }

  std::shared_ptr<SessionIo> make_io() {
    auto [stop_tx, stop_rx] = rt::stop_signal_new();
    auto [frame_tx, frame_rx] = rt::bounded_channel<Frame>(500);
    auto [event_tx, event_rx] = engine_event_channel();
    // A second session's plumbing leaves the first one's running.
    if (stop) earlier_stops.push_back(std::move(*stop));
    if (frames) earlier_frames.push_back(std::move(*frames));
    stop.emplace(std::move(stop_tx));
    frames.emplace(std::move(frame_tx));
    events.emplace(std::move(event_rx));
    return std::make_shared<SessionIo>(SessionIo{
        std::move(frame_rx), playback_queue_new(), std::move(event_tx), std::move(stop_rx), nullptr,
        nullptr, std::nullopt, nullptr, nullptr, false, nullptr});
  }

  static SessionConfig config(std::string url, std::string direction = "out") {
    return SessionConfig{std::move(url),
                         json{{"type", "hello"}, {"mode", direction}, {"src", "pt"}},
                         std::move(direction), nullptr};
  }

  // Reads events until one satisfies `pred`, recording everything on the way.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = kWait) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto e = events->try_recv();
      if (!e) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      bool hit = false;
      std::visit(
          [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, EngineEvent::Log>) {
              logs.push_back(v.line);
            } else if constexpr (std::is_same_v<V, EngineEvent::Session>) {
              statuses.push_back(v.event);
            } else if constexpr (std::is_same_v<V, EngineEvent::ServerEvent>) {
              server_events.push_back(*v.message);
            } else if constexpr (std::is_same_v<V, EngineEvent::ServerClosed>) {
              closed.push_back(v);
            }
            hit = pred(e->value);
          },
          e->value);
      if (hit) return true;
    }
    return false;
  }
  bool wait_status(SessionState state, std::string detail_prefix = "") {
    return wait_for([&](const auto& v) {
      auto* s = std::get_if<EngineEvent::Session>(&v);
      return s && s->event.state == state && s->event.detail.starts_with(detail_prefix);
    });
  }
  bool wait_log(std::string_view part) {
    return wait_for([&](const auto& v) {
      auto* l = std::get_if<EngineEvent::Log>(&v);
      return l && l->line.find(part) != std::string::npos;
    });
  }
  // Waits until the task armed `n` timers, then moves virtual time.
  void advance_when_armed(std::chrono::seconds by, size_t n = 1) {
    for (int i = 0; i < 1000 && timers->armed() < n; ++i) std::this_thread::sleep_for(5ms);
    timers->advance(by);
  }
  static Frame frame(int16_t value) { return Frame(320, value); }
  // The next text that is not a statistics request.
  static std::optional<std::string> next_reply(test::PeerConnection& conn) {
    for (;;) {
      auto t = conn.next_text();
      if (!t || *t != R"({"type":"stats"})") return t;
    }
  }
};

TEST_F(SessionTest, ReadyAt14SecondsIsAcceptedAndStreamingStarts) {
  test::TranslationServer server;
  server.set_hello_reply(std::nullopt);
  auto task = session_task_spawn(runtime, clock, config(server.url()), io);
  auto conn = server.wait_connection(0);
  ASSERT_TRUE(conn);
  auto hello = conn->wait_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, R"({"mode":"out","src":"pt","type":"hello"})");
  ASSERT_TRUE(frames->try_send(frame(1)) == rt::SendResult::sent);  // before ready: never sent
  timers->advance(14s);
  conn->send_text(R"({"type":"ready","speaks":"pt","hears":"en","voice":"v","server":{"n":1}})");
  ASSERT_TRUE(wait_status(SessionState::Ready));
  EXPECT_EQ(statuses.back().src, "pt");
  EXPECT_EQ(statuses.back().dst, "en");
  EXPECT_EQ(conn->next_text(), R"({"type":"stats"})");  // at once

  frames->try_send(frame(0x0102));
  auto m = conn->next();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->kind, PeerMessage::Kind::Binary);
  ASSERT_EQ(m->data.size(), 640u);
  EXPECT_EQ(m->data[0], '\x02');
  EXPECT_EQ(m->data[1], '\x01');
  timers->advance(2s);
  EXPECT_EQ(conn->next_text(), R"({"type":"stats"})");

  // Stop: one goodbye; an answer 3 s later ends at once.
  stop->raise();
  EXPECT_EQ(conn->next_text(), R"({"type":"bye","timeout_s":10})");
  timers->advance(3s);
  conn->send_text(R"({"type":"bye"})");
  ASSERT_TRUE(wait_status(SessionState::Closed));
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(conn->binary_count(), 1u);
}

TEST_F(SessionTest, NoReadyWithin15SecondsAndRefusalsReconnect) {
  test::TranslationServer server;
  server.set_hello_reply(std::nullopt);
  auto task = session_task_spawn(runtime, clock, config(server.url()), io);
  ASSERT_TRUE(server.wait_connection(0)->wait_hello());
  timers->advance(15s);
  ASSERT_TRUE(wait_log("servidor não respondeu ao hello; reconectando em 1s"));

  server.set_hello_reply(R"({"type":"error","message":"m"})");
  advance_when_armed(1s);
  ASSERT_TRUE(wait_status(SessionState::Error, "m"));
  ASSERT_TRUE(wait_log("servidor recusou: m; reconectando em 2s"));

  server.set_hello_reply(std::nullopt);
  advance_when_armed(2s);
  auto third = server.wait_connection(2);
  ASSERT_TRUE(third && third->wait_hello());
  third->close();
  ASSERT_TRUE(wait_log("[out] servidor fechou antes do ready; reconectando em 4s"));
  stop->raise();
  ASSERT_TRUE(wait_status(SessionState::Closed));
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
}

TEST_F(SessionTest, ServerErrorWithCodeEndsTheTaskForGood) {
  test::TranslationServer server;
  server.set_hello_reply(R"({"type":"error","code":" no_minutes ","message":"acabou\u0007"})");
  auto task = session_task_spawn(runtime, clock, config(server.url()), io);
  ASSERT_TRUE(wait_status(SessionState::Error, "no_minutes: acabou"));
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
  wait_for([](const auto&) { return false; }, 100ms);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].code, "no_minutes");
  EXPECT_NE(std::ranges::find(logs, "[out] sessão encerrada pelo servidor: no_minutes acabou"),
            logs.end());
  for (const auto& s : statuses) EXPECT_NE(s.state, SessionState::Closed);
}

TEST_F(SessionTest, UnreachableServerBacksOffAndWarnsOnce) {
  uint16_t port;
  {
    test::TranslationServer gone;
    port = gone.port();
  }
  auto task = session_task_spawn(runtime, clock,
                                 config("ws://127.0.0.1:" + std::to_string(port) + "/x"), io);
  for (int wait : {1, 2, 4, 8, 10, 10}) {
    ASSERT_TRUE(wait_log(fmt::format("reconectando em {}s", wait))) << wait;
    ASSERT_TRUE(wait_status(SessionState::Reconnecting));
    if (wait >= 4)
      EXPECT_EQ(statuses.back().detail, "blocked:other:127.0.0.1");
    else
      EXPECT_TRUE(statuses.back().detail.starts_with("conexão falhou: "));
    advance_when_armed(std::chrono::seconds(wait));
  }
  frames.reset();
  stop.reset();  // a dropped sender counts as a stop, also in a wait
  ASSERT_TRUE(wait_status(SessionState::Closed));
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(std::ranges::count_if(
                logs, [](auto& l) { return l.find("rede bloqueando") != std::string::npos; }),
            1);
}

TEST_F(SessionTest, PassthroughSentenceIsNotPlayedAndErrorsEndOnlyWithoutSeqOrStage) {
  test::TranslationServer server;
  auto task = session_task_spawn(runtime, clock, config(server.url(), "in"), io);
  auto conn = server.wait_connection(0);
  ASSERT_TRUE(wait_status(SessionState::Ready));
  conn->send_text(R"({"type":"passthrough","seq":7})");
  conn->send_text(R"({"type":"audio_start","seq":7})");
  conn->send_binary(std::string(64, '\x01'));
  conn->send_text(R"({"type":"error","code":"x","seq":7})");
  conn->send_text(R"({"type":"error","code":"x","stage":"asr"})");
  conn->send_text(R"({"type":"audio_end","seq":7})");
  conn->send_binary(std::string(64, '\x01'));
  conn->send_text(R"({"type":"marker"})");
  ASSERT_TRUE(wait_for([](const auto& v) {
    auto* s = std::get_if<EngineEvent::ServerEvent>(&v);
    return s && (*s->message)["type"] == "marker";
  }));
  EXPECT_EQ(playback_queue_len(*io->playback), 32u);
  conn->send_text(R"({"type":"bye"})");
  ASSERT_TRUE(wait_status(SessionState::Closed));
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
  auto last = conn->next();
  while (last && last->kind != PeerMessage::Kind::Closed) {
    EXPECT_NE(last->data, R"({"type":"bye","timeout_s":10})");
    last = conn->next();
  }
}

TEST_F(SessionTest, GoodbyeWithoutAnswerEndsAfter15Seconds) {
  test::TranslationServer server;
  auto task = session_task_spawn(runtime, clock, config(server.url()), io);
  auto conn = server.wait_connection(0);
  ASSERT_TRUE(wait_status(SessionState::Ready));
  stop->raise();
  EXPECT_EQ(next_reply(*conn), R"({"type":"bye","timeout_s":10})");
  timers->advance(14s);
  EXPECT_EQ(task.wait_for(200ms), std::future_status::timeout);
  timers->advance(1s);
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
}

TEST_F(SessionTest, ClosedFrameChannelSaysGoodbyeAndCloses) {
  test::TranslationServer server;
  auto task = session_task_spawn(runtime, clock, config(server.url()), io);
  auto conn = server.wait_connection(0);
  ASSERT_TRUE(wait_status(SessionState::Ready));
  frames.reset();
  EXPECT_EQ(next_reply(*conn), R"({"type":"bye","timeout_s":10})");
  conn->send_text(R"({"type":"bye"})");
  ASSERT_TRUE(wait_status(SessionState::Closed));
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(std::ranges::count(logs, "[out] captura encerrada"), 1);
}

// Two directions sharing one ticket source against the ticket endpoint.
class TicketedSessionTest : public SessionTest {
 protected:
  std::shared_ptr<TicketSource> source(const test::TicketEndpoint& web, std::string token) {
    auto s = std::make_shared<TicketSource>();
    s->request_template.web_base = web.base_url();
    s->credential_reader = [token] { return token; };
    s->requester = [this](TicketRequest r) {
      return request_session_ticket(runtime, clock, std::move(r));
    };
    s->unix_now = [this] { return unix_time_s(clock); };
    return s;
  }
};

TEST_F(TicketedSessionTest, OutAndInShareOneTicket) {
  test::TranslationServer server;
  // Neither session gets ready: a stop then ends the task at once instead of in a goodbye
  // that waits on virtual time.
  server.set_hello_reply(std::nullopt);
  test::TicketEndpoint web;
  web.answer(200, json{{"ws_url", server.url()}, {"token", "T1"}, {"session_id", "S1"}}.dump());
  auto shared = source(web, "acct");
  auto out_cfg = config("", "out");
  out_cfg.ticket_source = shared;
  auto in_cfg = config("", "in");
  in_cfg.ticket_source = shared;
  auto in_io = make_io();
  auto out_task = session_task_spawn(runtime, clock, out_cfg, io);
  auto in_task = session_task_spawn(runtime, clock, in_cfg, in_io);
  auto a = server.wait_connection(0);
  auto b = server.wait_connection(1);
  ASSERT_TRUE(a && b);
  for (auto& c : {a, b}) {
    auto hello = json::parse(*c->wait_hello());
    EXPECT_EQ(hello["token"], "T1");
    EXPECT_EQ(hello["session"], "S1");
  }
  EXPECT_EQ(web.request_count(), 1u);
  EXPECT_EQ(web.wait_request(0)->authorization, "Bearer acct");
  stop.reset();
  EXPECT_EQ(in_task.wait_for(kWait), std::future_status::ready);
}

TEST_F(TicketedSessionTest, BlankAccountTokenMakesNoRequest) {
  test::TicketEndpoint web;
  auto c = config("", "out");
  c.ticket_source = source(web, "  ");
  auto task = session_task_spawn(runtime, clock, c, io);
  ASSERT_TRUE(wait_status(SessionState::Error,
                          "unauthorized: sessão expirada: entre de novo na sua conta"));
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(web.request_count(), 0u);
}

TEST_F(TicketedSessionTest, StartingAndApprovalWaits) {
  test::TicketEndpoint web;
  auto c = config("", "out");
  c.ticket_source = source(web, "acct");
  web.answer(503, R"({"error":"starting","eta_s":40,"retry_after_s":100})");
  auto task = session_task_spawn(runtime, clock, c, io);
  ASSERT_TRUE(wait_log("servidor ligando (~40 s); perguntando de novo em 30s"));
  ASSERT_TRUE(wait_status(SessionState::Connecting, "starting:40"));
  web.answer(403, R"({"error":"approval_required"})");
  advance_when_armed(30s);
  ASSERT_TRUE(wait_status(SessionState::Connecting, "approval:pending"));
  advance_when_armed(5s);
  ASSERT_TRUE(wait_status(SessionState::Connecting, "approval:pending"));
  EXPECT_EQ(web.request_count(), 2u + (web.request_count() > 2 ? 1u : 0u));
  stop->raise();
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
}

TEST_F(SessionTest, TlsSessionVerifiesTheHostName) {
  const auto& ca = test::test_ca();
  test::TranslationServer good({.tls = ca.issue({"localhost", "127.0.0.1"})});
  auto task = session_task_spawn(runtime, clock, config(good.url()), io);
  ASSERT_TRUE(wait_status(SessionState::Ready));
  stop->raise();
  EXPECT_EQ(next_reply(*good.wait_connection(0)), R"({"type":"bye","timeout_s":10})");
  timers->advance(15s);
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);

  io = make_io();
  test::TranslationServer wrong({.tls = ca.issue({"other.example"})});
  auto task2 = session_task_spawn(runtime, clock, config(wrong.url()), io);
  ASSERT_TRUE(wait_status(SessionState::Reconnecting));
  EXPECT_TRUE(logs.back().find("(tls, localhost)") != std::string::npos) << logs.back();
  stop->raise();
  EXPECT_EQ(task2.wait_for(kWait), std::future_status::ready);
}

TEST(SessionHelpers, HostLabelAndServerError) {
  EXPECT_EQ(host_label("wss://h.example:443/path?q=1"), "h.example");
  EXPECT_EQ(host_label("ws://[::1]:8080/"), "[::1]");
  EXPECT_EQ(host_label("ws://host:abc/x"), "host:abc");
  EXPECT_EQ(host_label("host/x?y"), "host");
  EXPECT_EQ(parse_server_error(json::parse(R"({"type":"error","code":" c ","message":"m"})")),
            std::make_pair(std::string("c"), std::string("m")));
  EXPECT_TRUE(parse_server_error(json::parse(R"({"type":"error","code":"c","stage":null})")));
  EXPECT_FALSE(parse_server_error(json::parse(R"({"type":"error","code":"c","stage":"asr"})")));
  EXPECT_FALSE(parse_server_error(json::parse(R"({"type":"error","code":5})")));
  EXPECT_FALSE(parse_server_error(json::parse(R"({"type":"error","code":"  "})")));
}

}  // namespace
}  // namespace tolvera
