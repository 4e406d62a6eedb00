#include "engine/session/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <mutex>
#include <thread>

#include "engine/room.hpp"
#include "engine/server_message.hpp"
#include "engine/session/control.hpp"
#include "engine/session/ws_client.hpp"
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

enum class Transport { Plain, Tls };

// One session task against the test peers, on virtual time.
class SessionFixture : public ::testing::Test {
 protected:
  // Made before the runtime's threads start: the CA runs a tool in a child process.
  const test::TestCa& ca = test::test_ca();
  Transport transport = Transport::Plain;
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

  SessionFixture() { io = make_io(); }

  std::optional<test::ServerCert> cert() const {
    if (transport == Transport::Plain) return std::nullopt;
    return ca.issue({"localhost", "127.0.0.1"});
  }
  test::TranslationServer::Options server_options() const { return {.tls = cert()}; }
  test::TicketEndpoint::Options web_options() const { return {.tls = cert()}; }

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
        nullptr, std::nullopt, nullptr, nullptr, false, nullptr, nullptr});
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
  // Ends the sessions of the given connections: once each streams (it asked for statistics)
  // every stop is raised and the peer answers each goodbye.
  void end_sessions(test::TranslationServer& server, std::initializer_list<size_t> connections) {
    std::vector<std::shared_ptr<test::PeerConnection>> conns;
    for (size_t i : connections) {
      auto c = server.wait_connection(i);
      ASSERT_TRUE(c);
      ASSERT_EQ(c->next_text(), R"({"type":"stats"})");
      conns.push_back(c);
    }
    stop->raise();
    for (auto& s : earlier_stops) s.raise();
    for (auto& c : conns) {
      EXPECT_EQ(next_reply(*c), R"({"type":"bye","timeout_s":10})");
      c->send_text(R"({"type":"bye"})");
    }
  }
  static Frame frame(int16_t value) {
    Frame f;
    f.fill(value);
    return f;
  }
  // The next text that is not a statistics request.
  static std::optional<std::string> next_reply(test::PeerConnection& conn) {
    for (;;) {
      auto t = conn.next_text();
      if (!t || *t != R"({"type":"stats"})") return t;
    }
  }
};

// The protocol's cases run over plain WebSocket and over TLS with a test-CA certificate.
class SessionTest : public SessionFixture, public ::testing::WithParamInterface<Transport> {
 protected:
  SessionTest() { transport = GetParam(); }
};
using PlainSessionTest = SessionFixture;

TEST_P(SessionTest, ReadyAt14SecondsIsAcceptedAndStreamingStarts) {
  test::TranslationServer server(server_options());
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

TEST_P(SessionTest, NoReadyWithin15SecondsAndRefusalsReconnect) {
  test::TranslationServer server(server_options());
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

TEST_P(SessionTest, ServerErrorWithCodeEndsTheTaskForGood) {
  test::TranslationServer server(server_options());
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

TEST_F(PlainSessionTest, UnreachableServerBacksOffAndWarnsOnce) {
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

TEST_P(SessionTest, PassthroughSentenceIsNotPlayedAndErrorsEndOnlyWithoutSeqOrStage) {
  test::TranslationServer server(server_options());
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

// The last 64 passed-through sentences are remembered; the 65th pushes out the oldest.
TEST_F(PlainSessionTest, SixtyFourPassedThroughSentencesAreRemembered) {
  test::TranslationServer server(server_options());
  auto task = session_task_spawn(runtime, clock, config(server.url(), "in"), io);
  auto conn = server.wait_connection(0);
  ASSERT_TRUE(wait_status(SessionState::Ready));
  size_t marker = 0;
  // The voice of sentence 1 after `passed` sentences were passed through: 32 samples played
  // or none.
  auto played_after = [&](int passed) {
    for (int seq = 1; seq <= passed; ++seq)
      conn->send_text(fmt::format(R"({{"type":"passthrough","seq":{}}})", seq));
    playback_queue_clear(*io->playback);
    conn->send_text(R"({"type":"audio_start","seq":1})");
    conn->send_binary(std::string(64, '\x01'));
    conn->send_text(R"({"type":"audio_end","seq":1})");
    const std::string name = fmt::format("m{}", ++marker);
    conn->send_text(fmt::format(R"({{"type":"{}"}})", name));
    EXPECT_TRUE(wait_for([&](const auto& v) {
      auto* s = std::get_if<EngineEvent::ServerEvent>(&v);
      return s && (*s->message)["type"] == name;
    }));
    return playback_queue_len(*io->playback);
  };
  EXPECT_EQ(played_after(64), 0u);
  EXPECT_EQ(played_after(0), 0u);  // still listed
  conn->send_text(R"({"type":"passthrough","seq":65})");
  EXPECT_EQ(played_after(0), 32u);
  stop->raise();
  conn->send_text(R"({"type":"bye"})");
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
}

std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Copying or writing a value recurses once per level: a message nested past the bound must
// be dropped as malformed before it is parsed, however it arrives.
TEST_P(SessionTest, DeeplyNestedServerMessagesAreDroppedAsMalformed) {
  test::TranslationServer server(server_options());
  server.set_hello_reply(R"({"type":"ready","server":)" + nested(400'000) + "}");
  auto task = session_task_spawn(runtime, clock, config(server.url()), io);
  ASSERT_TRUE(wait_log("servidor recusou: resposta inesperada; reconectando em 1s"));

  server.set_hello_reply(R"({"type":"ready","engines":{"asr":)" + nested(62, "1") + "}}");
  advance_when_armed(1s);
  ASSERT_TRUE(wait_status(SessionState::Ready));
  auto conn = server.wait_connection(1);
  ASSERT_TRUE(conn);
  conn->send_text(nested(400'000));
  conn->send_text(R"({"type":"deep","a":)" + nested(64) + "}");
  conn->send_text(R"({"type":"marker","a":)" + nested(63) + "}");
  ASSERT_TRUE(wait_for([](const auto& v) {
    auto* s = std::get_if<EngineEvent::ServerEvent>(&v);
    return s && (*s->message)["type"] == "marker";
  }));
  ASSERT_EQ(server_events.size(), 1u);

  stop->raise();
  EXPECT_EQ(next_reply(*conn), R"({"type":"bye","timeout_s":10})");
  conn->send_text(nested(400'000));
  conn->send_text(R"({"type":"bye"})");
  ASSERT_TRUE(wait_status(SessionState::Closed));
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(server_events.size(), 2u);
}

// However a write learns that the server closed mid-stream (aborted, reset, broken pipe), the
// user reads the close, never a library's text.
TEST_P(SessionTest, ServerClosingMidStreamIsReportedAsTheClose) {
  test::TranslationServer server(server_options());
  auto task = session_task_spawn(runtime, clock, config(server.url()), io);
  uint64_t backoff = 1;
  for (size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto conn = server.wait_connection(i);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_status(SessionState::Ready));
    ASSERT_EQ(conn->next_text(), R"({"type":"stats"})");
    for (int f = 0; f < 200; ++f) (void)frames->try_send(frame(1));
    if (i % 2 == 0)
      conn->close();
    else
      conn->drop();
    for (int f = 0; f < 200; ++f) (void)frames->try_send(frame(1));
    ASSERT_TRUE(wait_status(SessionState::Reconnecting));
    EXPECT_EQ(statuses.back().detail, "servidor fechou a conexão");
    advance_when_armed(std::chrono::seconds(backoff));
    backoff = std::min<uint64_t>(backoff * 2, 10);
  }
  end_sessions(server, {10});
  ASSERT_TRUE(wait_status(SessionState::Closed));
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
}

TEST_P(SessionTest, GoodbyeWithoutAnswerEndsAfter15Seconds) {
  test::TranslationServer server(server_options());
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

// A server that answers the hello with "ready" and then never reads again: neither our
// goodbye nor our close gets an answer.
class DeafServer {
 public:
  DeafServer() {
    thread_ = std::thread([this] {
      ws_.emplace(acceptor_.accept());
      ws_->accept();
      boost::beast::flat_buffer hello;
      ws_->read(hello);
      ws_->text(true);
      ws_->write(boost::asio::buffer(std::string_view(R"({"type":"ready"})")));
    });
  }
  ~DeafServer() { thread_.join(); }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/translate";
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  std::thread thread_;
};

TEST_F(PlainSessionTest, UnansweredCloseAfterTheGoodbyeTimerEndsWithinASecond) {
  DeafServer server;
  auto task = session_task_spawn(runtime, clock, config(server.url()), io);
  ASSERT_TRUE(wait_status(SessionState::Ready));
  stop->raise();
  advance_when_armed(15s, 2);  // the statistics ticker and the goodbye timer
  // Beast's own closing time-out is 30 s.
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
}

// A server that answers each hello with "ready" and then stops reading, its receive buffer
// kept small: the session's writes soon cannot progress.
class StalledServer {
 public:
  StalledServer() {
    acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto socket = acceptor_.accept(ec);
        if (ec || stopping_) return;
        auto ws = std::make_unique<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>(
            std::move(socket));
        ws->accept(ec);
        boost::beast::flat_buffer hello;
        if (!ec) ws->read(hello, ec);
        ws->text(true);
        if (!ec) ws->write(boost::asio::buffer(std::string_view(R"({"type":"ready"})")), ec);
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(ws));
      }
    });
  }
  ~StalledServer() {
    stopping_ = true;
    {
      // Wakes the blocking accept.
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/translate";
  }
  size_t connections() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>> held_;
  std::thread thread_;
};

class StalledSessionTest : public SessionFixture {
 protected:
  // Sends frames until the session has taken none for a while: its writer is stuck and
  // what waits unsent reached its bound. How many frames the session took.
  std::optional<size_t> fill_until_stuck() {
    size_t sent = 0;
    auto last_taken = std::chrono::steady_clock::now();
    const auto until = last_taken + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (frames->try_send(frame(7)) == rt::SendResult::sent) {
        ++sent;
        last_taken = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_taken > 500ms) {
        return sent - std::min(sent, kChannel);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return std::nullopt;
  }
  // Moves virtual time a second at a time, each step given real time to act on, until the
  // task ends.
  bool ends_in_virtual_time(std::future<void>& task) {
    const auto until = std::chrono::steady_clock::now() + 3 * kWait;
    while (task.wait_for(20ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) return false;
      timers->advance(1s);
    }
    return true;
  }
  static constexpr size_t kChannel = 500;  // make_io's frame channel
};

TEST_F(StalledSessionTest, AServerThatStopsReadingIsALostConnectionAndTheSessionReconnects) {
  StalledServer server;
  auto task = session_task_spawn(runtime, clock, config(server.url()), io);
  ASSERT_TRUE(wait_status(SessionState::Ready));
  auto taken = fill_until_stuck();
  ASSERT_TRUE(taken) << "the session never stopped taking frames";
  // A few seconds of frames wait in the session and the socket, not megabytes.
  EXPECT_LT(*taken, 1000u) << "frames of 640 bytes";
  for (int i = 0; i < 10 && statuses.back().state != SessionState::Reconnecting; ++i) {
    timers->advance(1s);
    (void)wait_for([](const auto&) { return false; }, 50ms);
  }
  ASSERT_EQ(statuses.back().state, SessionState::Reconnecting);
  EXPECT_EQ(statuses.back().detail, "envio: tempo esgotado");
  advance_when_armed(1s);
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (server.connections() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.connections(), 2u);
  stop->raise();
  EXPECT_TRUE(ends_in_virtual_time(task));
}

TEST_F(StalledSessionTest, StopEndsASessionWhoseServerStoppedReading) {
  StalledServer server;
  auto task = session_task_spawn(runtime, clock, config(server.url()), io);
  ASSERT_TRUE(wait_status(SessionState::Ready));
  ASSERT_TRUE(fill_until_stuck());
  stop->raise();
  EXPECT_TRUE(ends_in_virtual_time(task));
  EXPECT_EQ(server.connections(), 1u);
}

// The owner of a run takes a ready task for a session that is gone, and may free what the
// session used; a reader or writer still running would use it after.
TEST_F(PlainSessionTest, OnceTheTaskIsReadyNothingOfTheSessionIsLeft) {
  test::TranslationServer server(server_options());
  for (size_t i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    io = make_io();
    std::weak_ptr<SessionIo> weak = io;
    auto task = session_task_spawn(runtime, clock, config(server.url()), io);
    io.reset();
    auto conn = server.wait_connection(i);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_status(SessionState::Ready));
    // The stop, frames and the server's own goodbye all wake the session at once.
    for (int f = 0; f < 20; ++f) (void)frames->try_send(frame(1));
    if (i % 2 == 0) conn->send_text(R"({"type":"bye"})");
    stop->raise();
    if (i % 2 == 1) conn->send_text(R"({"type":"bye"})");
    ASSERT_EQ(task.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(weak.expired());
  }
}

TEST_P(SessionTest, ClosedFrameChannelSaysGoodbyeAndCloses) {
  test::TranslationServer server(server_options());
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
  // A ticket for `server` with `left` seconds to live on the virtual wall clock.
  std::string ticket_body(const test::TranslationServer& server, std::string token,
                          std::string session, int64_t left, json desktop = nullptr) {
    const time_t at = unix_time_s(clock) + left;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char expires[32];
    std::strftime(expires, sizeof expires, "%Y-%m-%dT%H:%M:%S", &utc);
    json body = {{"ws_url", server.url()},
                 {"token", token},
                 {"session_id", session},
                 {"expires_at", expires}};
    if (!desktop.is_null()) body["desktop"] = std::move(desktop);
    return body.dump();
  }
  std::future<void> spawn(const std::shared_ptr<TicketSource>& shared, std::string direction,
                          CallSwitchesPtr switches = nullptr) {
    auto c = config("", direction);
    c.ticket_source = shared;
    io = make_io();
    io->call_switches = std::move(switches);
    return session_task_spawn(runtime, clock, c, io);
  }
};

TEST_P(TicketedSessionTest, OutAndInShareOneTicket) {
  test::TranslationServer server(server_options());
  test::TicketEndpoint web(web_options());
  web.answer(200, ticket_body(server, "T1", "S1", 240));
  auto shared = source(web, "acct");
  auto out_task = spawn(shared, "out");
  auto in_task = spawn(shared, "in");
  for (size_t i : {0u, 1u}) {
    auto c = server.wait_connection(i);
    ASSERT_TRUE(c);
    auto hello = json::parse(c->wait_hello().value_or("null"));
    EXPECT_EQ(hello["token"], "T1");
    EXPECT_EQ(hello["session"], "S1");
  }
  EXPECT_EQ(web.request_count(), 1u);
  EXPECT_EQ(web.wait_request(0)->authorization, "Bearer acct");
  end_sessions(server, {0, 1});
  EXPECT_EQ(out_task.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(in_task.wait_for(kWait), std::future_status::ready);
}

// Each engine record has its own switches: an "in" session changes only those it was handed,
// and reports a change against their own earlier state.
TEST_P(TicketedSessionTest, InTicketSetsTheCallSwitchesOfItsOwnRecordOnly) {
  test::TranslationServer server(server_options());
  test::TicketEndpoint web(web_options());
  const json allowed = {{"process_capture", true}, {"loopback_cancel", true}};
  web.answer(200, ticket_body(server, "T1", "S1", 240, allowed));
  auto first = std::make_shared<CallSwitches>();
  auto second = std::make_shared<CallSwitches>();

  auto in_first = spawn(source(web, "acct"), "in", first);
  auto c0 = server.wait_connection(0);
  ASSERT_TRUE(c0);
  EXPECT_EQ(json::parse(c0->wait_hello().value_or("null"))["own_voice_cancelled"], true);
  ASSERT_TRUE(wait_log("[in] cancelar a nossa voz no som dos fones: ligado"));
  EXPECT_NE(std::ranges::count(logs, "[in] captura da chamada pelo programa: ligada"), 0);
  EXPECT_TRUE(first->ownVoiceCancel && first->processCaptureAllowed);
  EXPECT_FALSE(second->ownVoiceCancel || second->processCaptureAllowed);

  auto in_second = spawn(source(web, "acct"), "in", second);
  auto c1 = server.wait_connection(1);
  ASSERT_TRUE(c1);
  EXPECT_EQ(json::parse(c1->wait_hello().value_or("null"))["own_voice_cancelled"], true);
  ASSERT_TRUE(wait_log("[in] cancelar a nossa voz no som dos fones: ligado"));
  EXPECT_TRUE(second->ownVoiceCancel && second->processCaptureAllowed);

  // A ticket without the desktop settings clears cancellation, keeps process capture.
  web.answer(200, ticket_body(server, "T2", "S2", 240));
  auto in_again = spawn(source(web, "acct"), "in", first);
  auto c2 = server.wait_connection(2);
  ASSERT_TRUE(c2);
  EXPECT_FALSE(json::parse(c2->wait_hello().value_or("null")).contains("own_voice_cancelled"));
  ASSERT_TRUE(wait_log("[in] cancelar a nossa voz no som dos fones: desligado"));
  EXPECT_FALSE(first->ownVoiceCancel);
  EXPECT_TRUE(first->processCaptureAllowed);
  EXPECT_TRUE(second->ownVoiceCancel);

  // The "out" direction leaves the switches alone.
  web.answer(200, ticket_body(server, "T3", "S3", 240, json{{"loopback_cancel", false}}));
  auto out_task = spawn(source(web, "acct"), "out", second);
  auto c3 = server.wait_connection(3);
  ASSERT_TRUE(c3 && c3->wait_hello());
  EXPECT_TRUE(second->ownVoiceCancel);

  end_sessions(server, {0, 1, 2, 3});
  for (auto* task : {&in_first, &in_second, &in_again, &out_task})
    EXPECT_EQ(task->wait_for(kWait), std::future_status::ready);
}

TEST_P(TicketedSessionTest, KeptTicketIsReusedOnlyWith31SecondsLeft) {
  for (auto [left, requests] : {std::pair{30, 2u}, std::pair{31, 1u}}) {
    SCOPED_TRACE(left);
    test::TranslationServer server(server_options());
    test::TicketEndpoint web(web_options());
    web.answer(200, ticket_body(server, "T1", "S1", left));
    auto shared = source(web, "acct");
    auto out_task = spawn(shared, "out");
    ASSERT_TRUE(server.wait_connection(0) && server.wait_connection(0)->wait_hello());
    auto in_task = spawn(shared, "in");
    ASSERT_TRUE(server.wait_connection(1) && server.wait_connection(1)->wait_hello());
    EXPECT_EQ(web.request_count(), requests);
    end_sessions(server, {0, 1});
    EXPECT_EQ(out_task.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(in_task.wait_for(kWait), std::future_status::ready);
  }
}

TEST_P(TicketedSessionTest, ReconnectAfterUseAsksAgainAndTheOtherDirectionReusesIt) {
  test::TranslationServer server(server_options());
  test::TicketEndpoint web(web_options());
  web.answer(200, ticket_body(server, "T1", "S1", 240));
  auto shared = source(web, "acct");
  auto out_task = spawn(shared, "out");
  auto first = server.wait_connection(0);
  ASSERT_TRUE(first && first->wait_hello());
  ASSERT_TRUE(wait_status(SessionState::Ready));
  web.answer(200, ticket_body(server, "T2", "S2", 240));
  first->close();
  ASSERT_TRUE(wait_log("servidor fechou a conexão; reconectando em 1s"));
  advance_when_armed(1s);
  auto again = server.wait_connection(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->wait_hello().value_or("null"))["token"], "T2");
  EXPECT_EQ(web.request_count(), 2u);

  auto in_task = spawn(shared, "in");
  auto in_conn = server.wait_connection(2);
  ASSERT_TRUE(in_conn);
  EXPECT_EQ(json::parse(in_conn->wait_hello().value_or("null"))["token"], "T2");
  EXPECT_EQ(web.request_count(), 2u);
  end_sessions(server, {1, 2});
  EXPECT_EQ(out_task.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(in_task.wait_for(kWait), std::future_status::ready);
}

TEST_P(TicketedSessionTest, BlankAccountTokenMakesNoRequest) {
  test::TicketEndpoint web(web_options());
  auto c = config("", "out");
  c.ticket_source = source(web, "  ");
  auto task = session_task_spawn(runtime, clock, c, io);
  ASSERT_TRUE(wait_status(SessionState::Error,
                          "unauthorized: sessão expirada: entre de novo na sua conta"));
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(web.request_count(), 0u);
}

TEST_P(TicketedSessionTest, StartingAndApprovalWaits) {
  test::TicketEndpoint web(web_options());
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

// A starting server's wait: its retry-after, at least 2 s when it asks for less than 3 s and
// at most 30 s.
TEST_P(TicketedSessionTest, AStartingServerIsAskedAgainAfterItsRetryAfter) {
  test::TicketEndpoint web(web_options());
  const std::pair<int, int> cases[] = {{0, 2}, {2, 2}, {3, 3}, {17, 17}, {30, 30}, {31, 30}};
  for (const auto& [retry, wait] : cases) {
    SCOPED_TRACE(retry);
    io = make_io();
    auto c = config("", "out");
    c.ticket_source = source(web, "acct");
    web.answer(503, fmt::format(R"({{"error":"starting","eta_s":9,"retry_after_s":{}}})", retry));
    auto task = session_task_spawn(runtime, clock, c, io);
    EXPECT_TRUE(wait_log(fmt::format("servidor ligando (~9 s); perguntando de novo em {}s", wait)));
    stop->raise();
    EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
  }
}

// A starting server's wait is a fresh start: the connection lost after it waits 1 s again,
// not the doubled wait of the losses before it.
TEST_P(TicketedSessionTest, AStartingServersWaitResetsTheBackOff) {
  test::TranslationServer server(server_options());
  test::TicketEndpoint web(web_options());
  web.answer(200, ticket_body(server, "T1", "S1", 240));
  auto task = spawn(source(web, "acct"), "out");
  auto lose = [&](size_t connection, uint64_t backoff) {
    auto conn = server.wait_connection(connection);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_status(SessionState::Ready));
    conn->close();
    ASSERT_TRUE(wait_log(fmt::format("servidor fechou a conexão; reconectando em {}s", backoff)));
  };
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(lose(i, uint64_t{1} << i));
    if (i == 2) web.answer(503, R"({"error":"starting","eta_s":9,"retry_after_s":3})");
    advance_when_armed(std::chrono::seconds(uint64_t{1} << i));
  }
  ASSERT_TRUE(wait_log("servidor ligando (~9 s); perguntando de novo em 3s"));
  web.answer(200, ticket_body(server, "T2", "S2", 240));
  advance_when_armed(3s);
  ASSERT_NO_FATAL_FAILURE(lose(3, 1));
  stop->raise();
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
}

// A room's language change tells the server how far each cut sentence played.
TEST_F(PlainSessionTest, HearsChangeReportsWhatEachCutSentencePlayed) {
  test::TranslationServer server(server_options());
  auto tracks = std::make_shared<RoomTracks>();
  auto [control, control_rx] = session_control_channel();
  io->room_tracks = tracks;
  io->control.emplace(std::move(control_rx));
  auto task = session_task_spawn(runtime, clock, config(server.url(), "room"), io);
  auto conn = server.wait_connection(0);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait_status(SessionState::Ready));
  ASSERT_EQ(conn->next_text(), R"({"type":"stats"})");

  // Sentence 42 of track 1, in English, a second long; 0.2 s of it is heard.
  conn->send_text(R"({"type":"audio_start","track":1,"lang":"en","seq":42})");
  std::string voice(4 + 2 * 16000, '\x01');
  voice.replace(0, 4, std::string("VQ\x01\x00", 4));
  conn->send_binary(voice);
  auto& queue = *tracks->queues()[0];
  for (int i = 0; i < 2000 && playback_queue_len(queue) < 16000; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(playback_queue_len(queue), 16000u);
  std::vector<int16_t> heard(3200);  // 0.2 s
  {
    MutexLock lock(queue.mutex);
    queue.samples.pop(heard);
  }
  ASSERT_TRUE(session_send_control(control, {SessionControl::Hears{"es"}}));
  EXPECT_EQ(next_reply(*conn),
            R"({"hears":"es","played":[{"played_s":0.2,"seq":42}],"type":"update"})");
  ASSERT_TRUE(session_send_control(control, {SessionControl::Hears{"pt"}}));
  EXPECT_EQ(next_reply(*conn), R"({"hears":"pt","type":"update"})");
  stop->raise();
  EXPECT_EQ(next_reply(*conn), R"({"type":"bye","timeout_s":10})");
  conn->send_text(R"({"type":"bye"})");
  EXPECT_EQ(task.wait_for(kWait), std::future_status::ready);
}

TEST_F(PlainSessionTest, TlsSessionVerifiesTheHostName) {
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

INSTANTIATE_TEST_SUITE_P(Transports, SessionTest,
                         ::testing::Values(Transport::Plain, Transport::Tls), [](const auto& info) {
                           return info.param == Transport::Plain ? "Plain" : "Tls";
                         });
INSTANTIATE_TEST_SUITE_P(Transports, TicketedSessionTest,
                         ::testing::Values(Transport::Plain, Transport::Tls), [](const auto& info) {
                           return info.param == Transport::Plain ? "Plain" : "Tls";
                         });

TEST(SessionHelpers, ServerMessagesAreBoundedBeforeParsing) {
  const std::string long_text(1 << 20, ' ');
  const struct {
    std::string text;
    bool read;
  } cases[] = {
      {R"({"type":"x"})", true},
      {nested(64), true},
      {nested(65), false},
      {"{\"a\":" + nested(63) + "}", true},
      {"{\"a\":" + nested(64) + "}", false},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", true},
      {"[\"\\\\\"," + nested(64) + "]", false},
      {"[1]" + long_text.substr(3), true},
      {"[1]" + long_text.substr(2), false},
      {"[", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(read_server_message(c.text).has_value(), c.read);
  }
}

TEST(SessionHelpers, TransportErrorsMapToFailureKinds) {
  namespace asio = boost::asio;
  const std::pair<boost::system::error_code, WsFailure> cases[] = {
      {boost::beast::websocket::error::closed, WsFailure::Closed},
      {asio::error::eof, WsFailure::Closed},
      {asio::ssl::error::stream_truncated, WsFailure::Closed},
      {asio::error::operation_aborted, WsFailure::Closed},
      {asio::error::connection_reset, WsFailure::Closed},
      {asio::error::connection_aborted, WsFailure::Closed},
      {asio::error::broken_pipe, WsFailure::Closed},
      {asio::error::not_connected, WsFailure::Closed},
      {asio::error::bad_descriptor, WsFailure::Closed},
      {boost::beast::error::timeout, WsFailure::TimedOut},
      {asio::error::timed_out, WsFailure::TimedOut},
      {asio::error::network_unreachable, WsFailure::Broken},
      {asio::error::host_unreachable, WsFailure::Broken},
      {boost::beast::websocket::error::bad_frame_payload, WsFailure::Broken},
      {boost::system::error_code{}, WsFailure::Broken},
  };
  for (const auto& [ec, failure] : cases) {
    SCOPED_TRACE(ec.message());
    EXPECT_EQ(ws_failure_of(ec), failure);
  }
}

TEST(SessionHelpers, HostLabelAndServerError) {
  EXPECT_EQ(host_label("wss://h.example:443/path?q=1"), "h.example");
  EXPECT_EQ(host_label("ws://[::1]:8080/"), "[::1]");
  EXPECT_EQ(host_label("ws://host:abc/x"), "host:abc");
  EXPECT_EQ(host_label("host/x?y"), "host");
  EXPECT_EQ(server_error_of(
                read_server_fields(json::parse(R"({"type":"error","code":" c ","message":"m"})"))),
            std::make_pair(std::string("c"), std::string("m")));
  EXPECT_TRUE(server_error_of(
      read_server_fields(json::parse(R"({"type":"error","code":"c","stage":null})"))));
  EXPECT_FALSE(server_error_of(
      read_server_fields(json::parse(R"({"type":"error","code":"c","stage":"asr"})"))));
  EXPECT_FALSE(server_error_of(read_server_fields(json::parse(R"({"type":"error","code":5})"))));
  EXPECT_FALSE(server_error_of(read_server_fields(json::parse(R"({"type":"error","code":"  "})"))));
}

}  // namespace
}  // namespace tolvera
