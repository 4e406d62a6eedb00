#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/event.hpp"
#include "engine/session/session.hpp"
#include "engine/vcam/face_client.hpp"
#include "peers/test_ca.hpp"
#include "peers/translation_server.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PeerMessage;
using test::TranslationServer;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string frame_bytes(uint32_t seq, uint32_t pos, std::string jpeg) {
  std::string f = "VV";
  for (uint32_t v : {seq, pos, 0u})
    for (int shift = 24; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((v >> shift) & 0xFF));
  return f + jpeg;
}

// A translation session of a face-linked run, against a translation server of its own,
// feeding `lanes`; `conn` is the server's side once the session has said hello. It ends
// (stop raised, task awaited) when finished or destroyed.
struct LinkedTranslation {
  LinkedTranslation(platform::Runtime& runtime, std::shared_ptr<FaceLanes> lanes) {
    auto [stopTx, stopRx] = rt::stop_signal_new();
    auto [frameTx, frameRx] = rt::bounded_channel<Frame>(50);
    auto [eventTx, eventRx] = engine_event_channel();
    stop.emplace(std::move(stopTx));
    frames.emplace(std::move(frameTx));
    events.emplace(std::move(eventRx));
    auto io = std::make_shared<SessionIo>(
        SessionIo{std::move(frameRx), engine_queue, std::move(eventTx), std::move(stopRx), nullptr,
                  nullptr, std::nullopt, nullptr, nullptr, true,
                  [l = std::move(lanes)]() -> std::shared_ptr<FaceLanes> { return l; }, nullptr});
    ended = session_task_spawn(
        runtime, *clock,
        SessionConfig{translator.url(), json{{"type", "hello"}, {"mode", "out"}, {"src", "pt"}},
                      "out", nullptr},
        io);
    conn = translator.wait_connection(0);
    said_hello = conn && conn->wait_hello();
    if (said_hello) std::this_thread::sleep_for(200ms);  // the session streams once ready
  }
  ~LinkedTranslation() { finish(); }
  void finish() {
    stop->raise();
    if (ended.valid()) ended.wait_for(20s);
  }

  TranslationServer translator;
  std::shared_ptr<platform::Clock> clock = platform::make_system_clock();
  PlaybackQueuePtr engine_queue = playback_queue_new();
  std::optional<rt::StopSender> stop;
  std::optional<rt::Sender<Frame>> frames;
  std::optional<EngineEventReceiver> events;
  std::future<void> ended;
  std::shared_ptr<test::PeerConnection> conn;
  bool said_hello = false;
};

// A face session against a real WebSocket peer over TLS, on a runtime of its own, with its
// waits shortened (one "second" of back-off is `unit`).
class FaceSessionTest : public ::testing::Test {
 protected:
  FaceSessionTest() : server({.tls = test::test_ca().issue({"localhost", "127.0.0.1"})}) {
    previous = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex);
      logs.emplace_back(r.message);
    });
    lanes = std::make_shared<VcamFaceLanes>(
        FaceLanesWiring{.clock = [this] { return real_clock ? steady_ms() : int64_t{1000}; },
                        .report =
                            [this](FaceLinkState s, FaceLinkVideo) {
                              std::lock_guard lock(mutex);
                              states.push_back(s);
                            },
                        .frame_sink =
                            [this](std::span<const uint8_t> jpeg, int64_t due) {
                              std::lock_guard lock(mutex);
                              frames.emplace_back(std::string(jpeg.begin(), jpeg.end()), due);
                            }});
  }
  ~FaceSessionTest() override {
    stop.reset();
    eventually([this] { return state() == FaceLinkState::Off || states_empty(); }, 10s);
    runtime.reset();
    log::set_sink(previous);
  }
  static void SetUpTestSuite() { (void)test::test_ca(); }

  void start(FaceTicketFetcher fetch, FaceSessionOptions options = {.wait_unit = 20ms}) {
    auto [tx, rx] = rt::stop_signal_new();
    stop.emplace(std::move(tx));
    face_session_spawn(*runtime, {"p07", "a2", "en"}, lanes, std::move(fetch), std::move(rx),
                       options);
  }
  FaceTicketFetcher to_server() {
    return [url = server.url()](const FaceSessionKey&) { return FaceTicket{url, "T"}; };
  }
  FaceLinkState state() {
    std::lock_guard lock(mutex);
    return states.empty() ? FaceLinkState::Off : states.back();
  }
  bool states_empty() {
    std::lock_guard lock(mutex);
    return states.empty();
  }
  bool saw_state(FaceLinkState s) {
    std::lock_guard lock(mutex);
    return std::ranges::find(states, s) != states.end();
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::ranges::find(logs, line) != logs.end();
  }
  std::vector<std::string> logs_with(std::string_view part) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  static int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::atomic<bool> real_clock{false};
  TranslationServer server;
  std::unique_ptr<platform::Runtime> runtime = std::make_unique<platform::Runtime>(nullptr, 2);
  std::shared_ptr<VcamFaceLanes> lanes;
  std::optional<rt::StopSender> stop;
  std::mutex mutex;
  std::vector<std::string> logs;
  std::vector<FaceLinkState> states;
  std::vector<std::pair<std::string, int64_t>> frames;
  log::Sink previous;
};

TEST_F(FaceSessionTest, ALinkSaysHelloPingsAndCarriesVoiceOutAndFramesIn) {
  server.set_hello_reply(R"({"type":"ready","offset_ms":0,"lat_ms":600,"engine":"e1"})");
  start(to_server());
  auto conn = server.wait_connection(0);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->wait_hello(),
            R"({"codec":"jpeg","fps":25,"lang":"en","ticket":"T","type":"hello"})");
  auto ping = conn->next_text();
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, R"({"t":1000,"type":"ping"})");
  ASSERT_TRUE(eventually([&] { return state() == FaceLinkState::Live; }));
  EXPECT_TRUE(logged("[face] live (offset 0 ms, lat 600 ms, engine e1)"));

  lanes_server_event(*lanes, ServerKind::AudioStart);
  std::vector<uint8_t> pcm(640, 3);
  lanes_voice(*lanes, pcm);
  EXPECT_EQ(conn->next_text(), R"({"seq":1,"type":"lane_start"})");
  auto voice = conn->next();
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->kind, PeerMessage::Kind::Binary);
  EXPECT_EQ(voice->data.size(), 648u);

  conn->send_binary(frame_bytes(0, 0, "").substr(0, 14));  // too short
  conn->send_binary("XX" + frame_bytes(0, 0, "J").substr(2));
  conn->send_binary(frame_bytes(0, 0, "JPEG"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !frames.empty();
  }));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, "JPEG");
  }

  stop->raise();
  ASSERT_TRUE(eventually([&] { return state() == FaceLinkState::Off; }));
  auto closed = conn->next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, PeerMessage::Kind::Closed);
  EXPECT_FALSE(lanes->face_active);
}

TEST_F(FaceSessionTest, ServiceMessagesDuringALinkAreLoggedOrEndIt) {
  server.set_hello_reply(R"({"type":"ready"})");
  start(to_server());
  auto first = server.wait_connection(0);
  ASSERT_TRUE(first && first->wait_hello());
  ASSERT_TRUE(eventually([&] { return state() == FaceLinkState::Live; }));
  first->send_text(R"({"type":"error","message":"slow render"})");
  first->send_text(R"({"type":"video_state","state":"busy"})");
  ASSERT_TRUE(eventually([&] { return logged("[face] vq-face has no render for this sentence"); }));
  EXPECT_TRUE(logged("[face] slow render"));
  EXPECT_EQ(state(), FaceLinkState::Live);
  first->close();  // a live link that drops is tried again after 1 s
  ASSERT_TRUE(
      eventually([&] { return logged("[face] link dropped (closed by vq-face); again in 1 s"); }));
  auto second = server.wait_connection(1);
  ASSERT_TRUE(second && second->wait_hello());
  second->send_text(R"({"type":"error"})");
  EXPECT_TRUE(eventually([&] { return logged("[face] vq-face refused: error"); }));
  EXPECT_TRUE(eventually([&] { return state() == FaceLinkState::Error; }));
}

// A service that sends huge or many texts gets a bounded share of the log: each line capped,
// on one line, without control characters, and a few lines a minute of each kind.
TEST_F(FaceSessionTest, AFloodingServiceCannotFloodTheLog) {
  const std::string huge = std::string("a\nb\0c", 5) + std::string(200'000, 'x');
  server.set_hello_reply(json{{"type", "ready"}, {"engine", huge}}.dump());
  start(to_server());
  auto conn = server.wait_connection(0);
  ASSERT_TRUE(conn && conn->wait_hello());
  ASSERT_TRUE(eventually([&] { return state() == FaceLinkState::Live; }));
  const std::string error = json{{"type", "error"}, {"message", huge}}.dump();
  const std::string stats = json{{"type", "stats"}, {"load", huge}}.dump();
  for (int i = 0; i < 60; ++i) {
    conn->send_text(error);
    conn->send_text(stats);
  }
  conn->send_text(R"({"type":"video_state","state":"busy"})");
  ASSERT_TRUE(
      eventually([&] { return logged("[face] vq-face has no render for this sentence"); }, 60s));
  const std::vector<std::string> lines = logs_with("[face]");
  EXPECT_EQ(logs_with("[face] live").size(), 1u);
  EXPECT_EQ(logs_with("[face] a\\nb\\u{0}cxxx").size(), 20u);
  EXPECT_EQ(logs_with("[face] stats ").size(), 20u);
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 400u) << line.substr(0, 80);
    EXPECT_EQ(line.find_first_of(std::string("\n\0", 2)), std::string::npos) << line.substr(0, 80);
  }
  EXPECT_EQ(state(), FaceLinkState::Live);
}

TEST_F(FaceSessionTest, ABusyServiceIsAskedAgainAfterItsWait) {
  server.set_hello_reply(R"({"type":"error","code":"busy"})");
  start(to_server());
  ASSERT_TRUE(server.wait_connection(0));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return saw_state(FaceLinkState::Busy); }));
  ASSERT_TRUE(server.wait_connection(1, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 30 * 20ms);
  EXPECT_TRUE(logs_with("refused").empty());
}

TEST_F(FaceSessionTest, AnyOtherFirstMessageIsARefusal) {
  server.set_hello_reply(R"({"type":"stats"})");
  start(to_server());
  ASSERT_TRUE(eventually([&] { return logged("[face] vq-face refused: error"); }));
  EXPECT_TRUE(eventually([&] { return state() == FaceLinkState::Error; }));
}

TEST_F(FaceSessionTest, FailedConnectsBackOffDoubling) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  start([port](const FaceSessionKey&) {
    return FaceTicket{"wss://localhost:" + std::to_string(port) + "/face", "T"};
  });
  ASSERT_TRUE(eventually([&] { return logs_with("again in 4 s").size() == 1; }));
  const auto drops = logs_with("[face] link dropped (connect: ");
  ASSERT_GE(drops.size(), 3u);
  EXPECT_TRUE(drops[0].ends_with("again in 1 s"));
  EXPECT_TRUE(drops[1].ends_with("again in 2 s"));
  EXPECT_TRUE(drops[2].ends_with("again in 4 s"));
}

TEST_F(FaceSessionTest, AStopDuringARefusalWaitEndsTheSession) {
  start([](const FaceSessionKey&) { return FaceTicketRefused{"expired"}; },
        {.wait_unit = 1s});  // a 60 s wait
  ASSERT_TRUE(eventually([&] { return logged("[face] session refused: expired"); }));
  stop->raise();
  EXPECT_TRUE(eventually([&] { return state() == FaceLinkState::Off; }, 5s));
}

TEST_F(FaceSessionTest, AConnectThatNeverCompletesTimesOut) {
  boost::asio::io_context io;
  // Accepted by the kernel, never answered.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  start(
      [port](const FaceSessionKey&) {
        return FaceTicket{"wss://localhost:" + std::to_string(port) + "/face", "T"};
      },
      {.wait_unit = 20ms, .connect_timeout = 300ms});
  EXPECT_TRUE(
      eventually([&] { return logged("[face] link dropped (connect timeout); again in 1 s"); }));
}

// A translation session and a face session side by side, as a run with the bank avatar has
// them: the sentence's voice goes to the face, and is played when its first frame is due.
TEST_F(FaceSessionTest, ATranslatedSentencePlaysWhenItsMouthIsDue) {
  real_clock = true;
  auto played = playback_queue_new();
  lanes->set_outputs({played});
  server.set_hello_reply(R"({"type":"ready","lat_ms":200,"max_wait_ms":600})");
  start(to_server());
  auto face = server.wait_connection(0);
  ASSERT_TRUE(face && face->wait_hello());
  ASSERT_TRUE(eventually([&] { return state() == FaceLinkState::Live; }));

  LinkedTranslation run(*runtime, lanes);
  ASSERT_TRUE(run.said_hello);
  auto& conn = run.conn;
  conn->send_text(R"({"type":"audio_start","seq":1})");
  conn->send_binary(std::string(3200, '\x01'));  // 100 ms
  conn->send_text(R"({"type":"audio_end","seq":1})");

  // The face gets the sentence; its first frame answers the first chunk.
  std::optional<std::string> text;
  do text = face->next_text();
  while (text && text->find("lane_start") == std::string::npos);
  ASSERT_EQ(text, R"({"seq":1,"type":"lane_start"})");
  auto chunk = face->next();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->kind, PeerMessage::Kind::Binary);
  face->send_binary(frame_bytes(1, 0, "J"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !frames.empty();
  }));
  int64_t due = 0;
  {
    std::lock_guard lock(mutex);
    due = frames[0].second;
  }
  ASSERT_TRUE(eventually([&] { return playback_queue_len(*played) == 1600; }, 10s))
      << playback_queue_len(*played) << " " << playback_queue_len(*run.engine_queue) << " due "
      << due << " now " << steady_ms();
  const int64_t heard = steady_ms();
  // Never before the mouth; late only by the release timer and the polling (the bound is
  // wide for loaded machines).
  EXPECT_GE(heard - due, 0);
  EXPECT_LE(heard - due, 250);
  EXPECT_EQ(playback_queue_len(*run.engine_queue), 0u);  // the lanes played it, not the engine
  conn->close();
  run.finish();
}

// The release timer is armed by the voice's arrival alone: with no frame and no other
// traffic, held voice leaves when its wait ends, well before the next ping would wake the
// session (5 s).
TEST_F(FaceSessionTest, HeldVoiceWithoutAFrameLeavesWhenItsWaitEnds) {
  real_clock = true;
  auto played = playback_queue_new();
  lanes->set_outputs({played});
  server.set_hello_reply(R"({"type":"ready","max_wait_ms":300})");
  start(to_server());
  auto face = server.wait_connection(0);
  ASSERT_TRUE(face && face->wait_hello());
  ASSERT_TRUE(eventually([&] { return state() == FaceLinkState::Live; }));
  lanes_server_event(*lanes, ServerKind::AudioStart);
  const int64_t spoke = steady_ms();
  lanes_voice(*lanes, std::vector<uint8_t>(640, 3));
  lanes_server_event(*lanes, ServerKind::AudioEnd);
  ASSERT_TRUE(eventually([&] { return playback_queue_len(*played) == 320; }, 4s));
  EXPECT_GE(steady_ms() - spoke, 300);
  EXPECT_TRUE(logged("[face] sentence 1: no frame in time, voice went alone"));
}

// The translation session of a face-linked run feeds the lanes: each sentence opens and
// closes a lane and its voice goes to the face, held; a passed-through sentence is neither
// played nor shown to the face.
TEST_F(FaceSessionTest, TheTranslationSessionFeedsTheLanesAndSkipsPassedThroughSentences) {
  auto channel = rt::unbounded_channel<FaceOutgoing>();
  rt::UnboundedReceiver<FaceOutgoing>& wire = channel.second;
  lanes->attach(0, 600, 600, std::move(channel.first));
  LinkedTranslation run(*runtime, lanes);
  ASSERT_TRUE(run.said_hello);
  auto& conn = run.conn;
  conn->send_text(R"({"type":"passthrough","seq":7})");
  conn->send_text(R"({"type":"audio_start","seq":7})");
  conn->send_binary(std::string(640, '\x01'));
  conn->send_text(R"({"type":"audio_end","seq":7})");
  conn->send_text(R"({"type":"audio_start","seq":8})");
  conn->send_binary(std::string(320, '\x02'));
  conn->send_text(R"({"type":"audio_end","seq":8})");

  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    while (auto m = wire.try_recv())
      seen.push_back(m->binary ? "VF" + std::to_string(m->data.size()) : m->data);
    return seen.size() >= 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"seq":1,"type":"lane_start"})", "VF328",
                                            R"({"seq":1,"type":"lane_end"})"}));
  EXPECT_EQ(playback_queue_len(*run.engine_queue), 0u);  // nothing of either sentence played
  {
    MutexLock lock(lanes->mutex);
    ASSERT_EQ(lanes->sentences.size(), 1u);
    EXPECT_EQ(lanes->sentences.back().held.size(), 320u);
  }
  conn->send_text(R"({"type":"bye"})");
  run.finish();
  lanes->detach();
  lanes->set_state(FaceLinkState::Off);
}

// A session outlived by what can still call it once its runtime is gone: the stop signal's
// owner (the face link) and a ticket request still running on the blocking pool. Neither may
// touch the runtime's strand any more (run under valgrind or ASan to see a use after free).
TEST_F(FaceSessionTest, CallsIntoASessionAfterItsRuntimeIsGoneAreHarmless) {
  std::mutex gate;
  std::condition_variable changed;
  bool asked = false;
  bool answer = false;
  bool answered = false;
  start(
      [&](const FaceSessionKey&) -> FaceTicketOutcome {
        std::unique_lock lock(gate);
        asked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return answer; });
        answered = true;
        changed.notify_all();
        return FaceTicketRefused{"late"};
      },
      {.wait_unit = 1s});
  {
    std::unique_lock lock(gate);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return asked; }));
  }
  // The exit's shutdown gives up on the request, which answers afterwards.
  EXPECT_FALSE(runtime->shutdown(10ms));
  {
    std::unique_lock lock(gate);
    answer = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return answered; }));
  }
  runtime.reset();
  // The face link stops the session it believes running, then lets go of the signal.
  stop->raise();
  stop.reset();
  EXPECT_FALSE(logged("[face] session refused: late"));  // the answer was never taken up
  std::lock_guard lock(mutex);
  states.clear();  // it ended with its runtime, not through a stop
}

TEST(FaceReadyValues, AreBoundedBeforeUse) {
  struct Row {
    std::string json;
    int64_t offset;
    uint32_t lat;
    uint32_t max_wait;
  };
  const std::vector<Row> rows{
      {R"({"lat_ms":9000,"max_wait_ms":-5,"offset_ms":12.5})", 13, 5000, 0},
      {R"({"offset_ms":-12.5,"max_wait_ms":"9"})", -13, 600, 600},
      {R"({"offset_ms":1e300,"lat_ms":250.9,"max_wait_ms":700})", INT64_MAX, 250, 600},
      {R"({"offset_ms":"3"})", 0, 600, 600},
      {"not json", 0, 600, 600},
  };
  for (const Row& row : rows) {
    const FaceReady r = face_ready_read(row.json);
    EXPECT_EQ(r.offset_ms, row.offset) << row.json;
    EXPECT_EQ(r.lat_ms, row.lat) << row.json;
    EXPECT_EQ(r.max_wait_ms, row.max_wait) << row.json;
  }
}

}  // namespace
}  // namespace tolvera
