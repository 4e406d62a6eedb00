#include "engine/session/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <deque>
#include <random>

#include "base/json/read.hpp"
#include "base/rt/channel_asio.hpp"
#include "base/text.hpp"
#include "engine/room.hpp"
#include "engine/server_message.hpp"
#include "engine/session/lanes.hpp"
#include "engine/session/waker.hpp"
#include "engine/session/ws_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_asio.hpp"

namespace tolvera {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using json = nlohmann::json;
using Strand = asio::strand<asio::io_context::executor_type>;
using std::chrono::seconds;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::session";
constexpr auto kConnectTimeout = seconds(10);
constexpr auto kReadyTimeout = seconds(15);
constexpr auto kGoodbyeTimeout = seconds(15);
constexpr auto kStatsPeriod = seconds(2);
constexpr size_t kPassthroughKept = 64;
constexpr size_t kInboxCap = 64;
// What may wait unsent on top of the socket's own buffer: a few seconds of frames (50 a
// second of 640 bytes). Past it frames stay in the capture's bounded channel.
constexpr size_t kUnsentLimit = 4 * 50 * 640;
// A write that has not finished after this long cannot progress: the connection is lost.
constexpr auto kSendStall = seconds(5);
// After a stop, a write still in flight gets this long before the socket is dropped.
constexpr auto kStopWriteGrace = seconds(1);
// A server's events are flat and small; deeper or larger text is refused before parsing.
constexpr platform::JsonLimits kServerMessageLimits{.max_depth = 64, .max_bytes = 1 << 20};

// A time limit on the runtime's timers.
class Deadline {
 public:
  Deadline(platform::Timers& timers, platform::Clock::Duration after, std::function<void()> wake)
      : timers_(timers), fired_(std::make_shared<std::atomic<bool>>(false)) {
    id_ = timers_.after(after, [fired = fired_, wake = std::move(wake)] {
      *fired = true;
      wake();
    });
  }
  ~Deadline() { timers_.cancel(id_); }
  bool expired() const { return *fired_; }

 private:
  platform::Timers& timers_;
  std::shared_ptr<std::atomic<bool>> fired_;
  platform::Timers::Id id_ = 0;
};

// Ticks every period, the first one due at once; ticks missed while busy add up.
class Ticker {
 public:
  Ticker(platform::Timers& timers, platform::Clock::Duration period, std::function<void()> wake)
      : state_(std::make_shared<State>()) {
    state_->timers = &timers;
    state_->period = period;
    state_->wake = std::move(wake);
    MutexLock lock(state_->mutex);
    state_->due = 1;
    arm(state_);
  }
  ~Ticker() {
    MutexLock lock(state_->mutex);
    state_->stopped = true;
    state_->timers->cancel(state_->id);
  }
  bool take() {
    MutexLock lock(state_->mutex);
    if (state_->due == 0) return false;
    --state_->due;
    return true;
  }

 private:
  struct State {
    // Set before the first timer, then only read.
    platform::Timers* timers = nullptr;
    platform::Clock::Duration period{};
    std::function<void()> wake;

    Mutex mutex;
    uint64_t due TOLVERA_GUARDED_BY(mutex) = 0;
    platform::Timers::Id id TOLVERA_GUARDED_BY(mutex) = 0;
    bool stopped TOLVERA_GUARDED_BY(mutex) = false;
  };
  static void arm(const std::shared_ptr<State>& s) TOLVERA_REQUIRES(s->mutex) {
    s->id = s->timers->after(s->period, [weak = std::weak_ptr<State>(s)] {
      auto s = weak.lock();
      if (!s) return;
      {
        MutexLock lock(s->mutex);
        if (s->stopped) return;
        ++s->due;
        arm(s);
      }
      s->wake();
    });
  }
  std::shared_ptr<State> state_;
};

// Log lines carry server text: control characters never reach the log.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string compact(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
// Transport failures in the session's own words.
std::string failure_text(WsFailure f) {
  return f == WsFailure::TimedOut ? "tempo esgotado" : "falha de rede";
}
// A write that fails because the peer closed reads as the close itself.
SessionEnd send_failed(WsFailure f) {
  if (f == WsFailure::Closed) return {SessionEnd::Broken{"servidor fechou a conexão"}};
  return {SessionEnd::Broken{"envio: " + failure_text(f)}};
}
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

struct Connected {
  std::shared_ptr<struct Conn> conn;
  json ready;
};
struct Stopped {};
using Attempt = std::variant<Connected, SessionEnd, Stopped>;

// Kept by the task and by every coroutine it starts; the last one to let go tells the
// task's owner that nothing of the session runs any more.
struct Finished {
  std::promise<void> promise;
  ~Finished() { promise.set_value(); }
};

struct Outgoing {
  bool text = false;
  std::string data;
};

// One open connection: the client, what its reader received and what its writer has yet to
// send. Only the strand touches it.
struct Conn {
  std::shared_ptr<WsClient> client;
  std::shared_ptr<Waker> main;
  std::shared_ptr<Waker> reader;
  std::shared_ptr<Waker> writer;
  std::shared_ptr<Finished> keep;
  platform::Clock* clock = nullptr;
  std::deque<WsMessage> inbox;
  std::deque<Outgoing> outbox;
  size_t unsent = 0;  // bytes in outbox
  std::optional<platform::Clock::TimePoint> writing_since;
  std::optional<WsFailure> write_failed;
  bool wants_room = false;  // the main loop left frames waiting for room
  bool finished = false;    // no more reads or writes

  std::optional<WsMessage> pop() {
    if (inbox.empty()) return std::nullopt;
    WsMessage m = std::move(inbox.front());
    inbox.pop_front();
    reader->wake();
    return m;
  }
  bool has_room() const { return unsent < kUnsentLimit; }
  void push(Outgoing m) {
    unsent += m.data.size();
    outbox.push_back(std::move(m));
    writer->wake();
  }
  bool write_stalled(platform::Clock::Duration limit) const {
    return writing_since && clock->now() - *writing_since >= limit;
  }
  bool idle_writer() const { return !writing_since && outbox.empty(); }
  void end() {
    finished = true;
    reader->wake();
    writer->wake();
    client->abort();
  }
};

awaitable<void> read_loop(std::shared_ptr<Conn> c) {
  while (!c->finished) {
    if (c->inbox.size() >= kInboxCap) {
      co_await c->reader->wait();
      continue;
    }
    WsMessage m = co_await c->client->read();
    const bool last = m.kind == WsMessage::Kind::End || m.kind == WsMessage::Kind::Error;
    c->inbox.push_back(std::move(m));
    c->main->wake();
    if (last) break;
  }
}

awaitable<void> write_loop(std::shared_ptr<Conn> c) {
  while (!c->finished) {
    if (c->outbox.empty()) {
      co_await c->writer->wait();
      continue;
    }
    Outgoing m = std::move(c->outbox.front());
    c->outbox.pop_front();
    c->unsent -= m.data.size();
    c->writing_since = c->clock->now();
    std::expected<void, WsFailure> sent;
    if (m.text) {
      sent = co_await c->client->write_text(m.data);
    } else {
      sent = co_await c->client->write_binary(
          {reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()});
    }
    c->writing_since.reset();
    if (!sent && !c->finished) {
      c->write_failed = sent.error();
      c->main->wake();
      break;
    }
    if (c->outbox.empty() || (c->wants_room && c->has_room())) {
      c->wants_room = false;
      c->main->wake();
    }
  }
}

// Ends a stop registration with its scope, whichever way the scope ends.
struct CancelStop {
  rt::StopWait& w;
  ~CancelStop() { w.cancel(); }
};

// What the streaming loop polls, in an order shuffled every round so no source starves.
enum class Source { Frames, Inbox, Control, Tick, Stop };

// One connection's streaming state, shared by the steps of Task::stream.
struct Streaming {
  Streaming(std::shared_ptr<Conn> c, std::shared_ptr<FaceLanes> l)
      : conn(std::move(c)), lanes(std::move(l)) {}

  std::shared_ptr<Conn> conn;
  std::shared_ptr<FaceLanes> lanes;
  // Seqs the server passes through untranslated; their voice is not played.
  std::deque<int64_t> passthrough;
  bool passthrough_sentence = false;
  std::optional<SessionEnd> end;
  bool goodbye = false;
  bool busy = false;  // this round did something

  bool done() const { return end || goodbye; }
  SessionEnd finish(SessionEnd e) {
    conn->end();
    return e;
  }
};

std::string pcm16_bytes(const Frame& frame) {
  std::string out(frame.size() * 2, '\0');
  for (size_t i = 0; i < frame.size(); ++i) {
    const auto s = static_cast<uint16_t>(frame[i]);
    out[2 * i] = static_cast<char>(s & 0xFF);
    out[2 * i + 1] = static_cast<char>(s >> 8);
  }
  return out;
}

// What the room played of each sentence cut by a language change.
json played_json(const std::vector<PlayedReport>& reports) {
  json played = json::array();
  for (const auto& r : reports) {
    // Rounded as a double: a float's 0.2 would be written 0.20000000298023224.
    const double rounded = std::round(static_cast<double>(r.played_s) * 100.0) / 100.0;
    played.push_back(
        {{"played_s", std::isfinite(rounded) ? json(rounded) : json()}, {"seq", r.seq}});
  }
  return played;
}

struct Task {
  Strand strand;
  platform::Runtime& runtime;
  platform::Clock& clock;
  SessionConfig config;
  std::shared_ptr<SessionIo> io;
  CallSwitchesPtr switches;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<Finished> finished = std::make_shared<Finished>();
  // The open connection, ended with the task whichever way the task ends.
  std::weak_ptr<Conn> current;
  std::minstd_rand rng{std::random_device{}()};
  bool capture_end_logged = false;
  // Made once: every wait on an empty frame channel reuses its descriptor.
  std::optional<rt::ChannelWatch> frames_watch;

  Task(Strand s, platform::Runtime& r, platform::Clock& k, SessionConfig c,
       std::shared_ptr<SessionIo> i)
      : strand(s),
        runtime(r),
        clock(k),
        config(std::move(c)),
        io(std::move(i)),
        switches(io->call_switches ? io->call_switches : std::make_shared<CallSwitches>()),
        waker(std::make_shared<Waker>(s)) {}
  ~Task() {
    if (auto c = current.lock()) c->end();
  }

  const std::string& label() const { return config.direction; }
  platform::Timers& timers() { return runtime.timers(); }
  void send(EngineEvent::Session e) { (void)io->events.send(EngineEvent{std::move(e)}); }
  void log(std::string line) {
    (void)io->events.send(EngineEvent{EngineEvent::Log{printable(line)}});
  }
  void status(SessionState state, std::string detail) {
    send({session_status(label(), state, std::move(detail))});
  }
  void server_event(json message) {
    (void)io->events.send(EngineEvent{
        EngineEvent::ServerEvent{label(), std::make_shared<const json>(std::move(message))}});
  }
  bool stop_requested() const { return io->stop.stop_requested(); }

  // Runs `work` on the blocking pool; none when a stop came first (the work is abandoned).
  template <class T>
  awaitable<std::optional<T>> blocking_or_stop(std::function<T()> work) {
    auto result = std::make_shared<std::optional<T>>();
    auto w = waker;
    runtime.spawn_blocking([work = std::move(work), result, w, strand = strand]() mutable {
      T value = work();
      asio::post(strand, [result, w, value = std::move(value)]() mutable {
        *result = std::move(value);
        w->wake();
      });
    });
    auto stop_wait = io->stop.on_stop(waker->remote());
    while (!*result) {
      if (stop_requested()) {
        stop_wait.cancel();
        co_return std::nullopt;
      }
      co_await waker->wait();
    }
    stop_wait.cancel();
    co_return std::move(*result);
  }

  awaitable<Attempt> connect(std::optional<std::string> hears, std::optional<std::string> speaks);
  awaitable<SessionEnd> stream(std::shared_ptr<Conn> conn, json ready);
  awaitable<void> run();
  void push_audio(std::span<const uint8_t> bytes);

  // The steps of connect: the hello, the ticket, the dial, the hello's answer.
  json hello_for(const std::optional<std::string>& hears,
                 const std::optional<std::string>& speaks) const;
  void use_ticket(const TranslateTicket& t, json& hello);
  void apply_call_switches(const TranslateTicket& t, json& hello);
  void warn_if_unencrypted(const std::string& url, const std::string& host, const json& hello);
  std::shared_ptr<Conn> new_conn();
  // None once the socket is open; otherwise how the attempt ended (the connection is ended).
  awaitable<std::optional<Attempt>> dial(Conn& conn, const std::string& url,
                                         const std::string& host);
  awaitable<Attempt> handshake(const std::shared_ptr<Conn>& conn, const json& hello);
  Attempt first_reply(const std::shared_ptr<Conn>& conn, const WsMessage& m);

  // The steps of stream: the ready report, the per-source steps, the goodbye.
  void announce_ready(const json& ready);
  std::shared_ptr<FaceLanes> prepare_stream(const json& ready);
  awaitable<void> stream_step(Streaming& s, Source source, Ticker& ticker);
  awaitable<void> send_frame(Streaming& s);
  awaitable<void> take_inbox(Streaming& s);
  awaitable<void> on_server_text(Streaming& s, const std::string& data);
  bool sentence_facts(Streaming& s, const ServerMessage& m);
  awaitable<void> send_control(Streaming& s);
  std::string control_text(const SessionControl& c);
  std::string hears_update(const std::string& lang);
  awaitable<SessionEnd> say_goodbye(Conn& conn);
  // A failed write, or one stuck for kSendStall, ends the stream as a lost connection.
  void check_writer(Streaming& s);
  // A WebSocket close once the writer sent what it holds (each wait bounded), then the end.
  awaitable<void> close(Conn& conn);
};

using TicketStep = std::variant<TranslateTicket, SessionEnd>;

TicketStep ticket_step(TicketSource& source, const std::string& label) {
  MutexLock lock(source.kept_mutex);
  const int64_t now = source.unix_now();
  if (source.kept && std::ranges::find(source.kept_used_by, label) == source.kept_used_by.end() &&
      source.kept->expires_at - now >= 31) {
    source.kept_used_by.push_back(label);
    return *source.kept;
  }
  std::string token(trim(source.credential_reader ? source.credential_reader() : std::string()));
  if (token.empty())
    return SessionEnd{
        SessionEnd::ServerError{"unauthorized", "sessão expirada: entre de novo na sua conta"}};
  TicketRequest request = source.request_template;
  request.token = token;
  request.device = source.device_reader ? source.device_reader() : std::string();
  request.legal_gate = source.request_template.legal_gate && !source.kept;
  TicketOutcome outcome = source.requester(std::move(request)).get();
  TicketStep step = std::visit(
      [&](auto& o) -> TicketStep {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, TranslateTicket>) {
          return o;
        } else if constexpr (std::is_same_v<O, TicketFailed>) {
          return SessionEnd{SessionEnd::Broken{o.message}};
        } else if constexpr (std::is_same_v<O, TicketRefused>) {
          return SessionEnd{SessionEnd::ServerError{o.code, o.message}};
        } else if constexpr (std::is_same_v<O, TicketStarting>) {
          return SessionEnd{SessionEnd::Starting{o.eta_s, o.retry_after_s}};
        } else {
          return SessionEnd{SessionEnd::Approval{o.status}};
        }
      },
      outcome);
  if (const auto* t = std::get_if<TranslateTicket>(&step)) {
    source.kept = *t;
    source.kept_used_by = {label};
  }
  return step;
}

json Task::hello_for(const std::optional<std::string>& hears,
                     const std::optional<std::string>& speaks) const {
  json hello = config.hello;
  if (hears) hello["hears"] = *hears;
  if (speaks && hello.contains("speaks")) hello["speaks"] = *speaks;
  return hello;
}

void Task::use_ticket(const TranslateTicket& t, json& hello) {
  hello["token"] = t.token;
  hello["session"] = t.session_id;
  log(fmt::format("[{}] ingresso {} → pod {}{} ({:.0f} s de saldo)", label(), t.session_id,
                  t.pod_id, t.pod_region.empty() ? std::string() : " (" + t.pod_region + ")",
                  t.seconds_left));
  if (label() == "in") apply_call_switches(t, hello);
  if (!t.voice_state.empty() || t.speaker_filter) {
    json event = {{"type", "ticket"}};
    if (!t.voice_state.empty()) event["voice"] = {{"state", t.voice_state}};
    if (t.speaker_filter) event["speaker_filter"] = *t.speaker_filter;
    server_event(std::move(event));
  }
}

// The ticket decides how the "in" session may hear the call.
void Task::apply_call_switches(const TranslateTicket& t, json& hello) {
  if (t.process_capture) {
    bool before = switches->processCaptureAllowed.exchange(*t.process_capture);
    if (before != *t.process_capture)
      log(fmt::format("[{}] captura da chamada pelo programa: {}", label(),
                      *t.process_capture ? "ligada" : "desligada"));
  }
  const bool cancel = t.loopback_cancel.value_or(false);
  if (switches->ownVoiceCancel.exchange(cancel) != cancel)
    log(fmt::format("[{}] cancelar a nossa voz no som dos fones: {}", label(),
                    cancel ? "ligado" : "desligado"));
  if (cancel) hello["own_voice_cancelled"] = true;
}

void Task::warn_if_unencrypted(const std::string& url, const std::string& host, const json& hello) {
  if (url.starts_with("ws://") && hello.contains("token") && !is_loopback_host(host)) {
    log::warn(kLogTarget, "[{}] the account token goes to {} without encryption", label(), host);
    log(fmt::format("[{}] aviso: conexão sem criptografia com {}", label(), host));
  }
}

std::shared_ptr<Conn> Task::new_conn() {
  auto conn = std::make_shared<Conn>();
  conn->client = std::make_shared<WsClient>(strand);
  conn->main = waker;
  conn->reader = std::make_shared<Waker>(strand);
  conn->writer = std::make_shared<Waker>(strand);
  conn->keep = finished;
  conn->clock = &clock;
  current = conn;
  return conn;
}

awaitable<Attempt> Task::connect(std::optional<std::string> hears,
                                 std::optional<std::string> speaks) {
  if (stop_requested()) co_return Stopped{};
  json hello = hello_for(hears, speaks);

  std::string url = config.server_url;
  if (config.ticket_source) {
    auto source = config.ticket_source;
    // A named function: g++ 12 destroys temporaries in a co_await's arguments twice.
    std::function<TicketStep()> work = [source, label = label()] {
      return ticket_step(*source, label);
    };
    auto step = co_await blocking_or_stop<TicketStep>(std::move(work));
    if (!step) co_return Stopped{};
    if (auto* end = std::get_if<SessionEnd>(&*step)) co_return *end;
    const auto& t = std::get<TranslateTicket>(*step);
    use_ticket(t, hello);
    url = t.ws_url;
  }

  const std::string host = host_label(url);
  warn_if_unencrypted(url, host, hello);

  auto conn = new_conn();
  auto stop_wait = io->stop.on_stop(waker->remote());
  CancelStop cancel_stop{stop_wait};
  if (std::optional<Attempt> failed = co_await dial(*conn, url, host)) co_return std::move(*failed);
  Attempt attempt = co_await handshake(conn, hello);
  co_return attempt;
}

awaitable<std::optional<Attempt>> Task::dial(Conn& conn, const std::string& url,
                                             const std::string& host) {
  auto result = std::make_shared<std::optional<std::expected<void, WsConnectError>>>();
  asio::co_spawn(
      strand,
      [client = conn.client, url, result, w = waker]() -> awaitable<void> {
        *result = co_await client->connect(url);
        w->wake();
      },
      asio::detached);
  Deadline deadline(timers(), kConnectTimeout, waker->remote());
  while (!*result) {
    if (stop_requested()) {
      conn.end();
      co_return Stopped{};
    }
    if (deadline.expired()) {
      conn.end();
      co_return SessionEnd{
          SessionEnd::ConnectFailed{host, "tempo esgotado ao conectar", "timeout"}};
    }
    co_await waker->wait();
  }
  if (!**result) {
    conn.end();
    const auto& e = (*result)->error();
    co_return SessionEnd{SessionEnd::ConnectFailed{host, "conexão falhou: " + e.text,
                                                   std::string(ws_connect_category(e.kind))}};
  }
  co_return std::nullopt;
}

// Sends the hello and waits for the server's first message that is not audio.
awaitable<Attempt> Task::handshake(const std::shared_ptr<Conn>& conn, const json& hello) {
  asio::co_spawn(strand, read_loop(conn), asio::detached);
  asio::co_spawn(strand, write_loop(conn), asio::detached);
  Deadline deadline(timers(), kReadyTimeout, waker->remote());
  conn->push({true, compact(hello)});
  for (;;) {
    if (stop_requested()) {
      conn->end();
      co_return Stopped{};
    }
    if (conn->write_failed) {
      const WsFailure f = *conn->write_failed;
      conn->end();
      co_return SessionEnd{SessionEnd::Broken{
          f == WsFailure::Closed ? "servidor fechou antes do ready" : "hello: " + failure_text(f)}};
    }
    std::optional<WsMessage> m = conn->pop();
    if (!m) {
      if (deadline.expired()) {
        conn->end();
        co_return SessionEnd{SessionEnd::Broken{"servidor não respondeu ao hello"}};
      }
      co_await waker->wait();
      continue;
    }
    if (m->kind == WsMessage::Kind::Binary) continue;
    if (m->kind == WsMessage::Kind::End) {
      conn->end();
      co_return SessionEnd{SessionEnd::Broken{"servidor fechou antes do ready"}};
    }
    co_return first_reply(conn, *m);
  }
}

// A text or a broken connection in answer to the hello: "ready", or why there is no session.
Attempt Task::first_reply(const std::shared_ptr<Conn>& conn, const WsMessage& m) {
  json reply;
  if (m.kind == WsMessage::Kind::Error)
    reply = {{"type", "error"}, {"message", failure_text(m.failure)}};
  else
    reply = read_server_message(m.data).value_or(nullptr);
  const ServerMessage read = read_server_fields(reply);
  if (read.kind == ServerKind::Ready) return Connected{conn, std::move(reply)};
  conn->end();
  if (auto err = server_error_of(read))
    return SessionEnd{SessionEnd::ServerError{err->first, err->second}};
  std::string text = read.message.value_or("resposta inesperada");
  status(SessionState::Error, text);
  return SessionEnd{SessionEnd::Broken{"servidor recusou: " + text}};
}

void Task::push_audio(std::span<const uint8_t> bytes) {
  if (io->room_tracks) {
    io->room_tracks->push(bytes);
    return;
  }
  if (io->lip_sync && io->face_lanes) {
    if (auto lanes = io->face_lanes(); lanes && lanes->lane_open) {
      lanes_voice(*lanes, bytes);
      return;
    }
  }
  if (io->playback) player_push_pcm16(*io->playback, bytes);
  if (io->copy) player_push_pcm16(*io->copy, bytes);
}

void Task::announce_ready(const json& ready) {
  const ServerMessage read = read_server_fields(ready);
  SessionEvent e = session_event_new(label(), SessionState::Ready);
  e.src = read.src ? *read.src : read.speaks.value_or("");
  e.dst = read.dst ? *read.dst : read.hears.value_or("");
  e.voice = read.voice;
  e.stage = read.stage.value.value_or("");
  e.server = read.server;
  e.engines = read.engines;
  send({std::move(e)});
}

// A new connection starts clean: no sentence or frame of the one before carries over.
std::shared_ptr<FaceLanes> Task::prepare_stream(const json& ready) {
  std::shared_ptr<FaceLanes> lanes;
  if (io->lip_sync && io->face_lanes) lanes = io->face_lanes();
  if (lanes) lanes_session_reset(*lanes);
  if (io->playback) playback_queue_clear(*io->playback);
  if (io->room_tracks) io->room_tracks->session_reset();
  if (const ServerMessage read = read_server_fields(ready);
      read.kind == ServerKind::Ready && read.mode == "room")
    server_event(ready);
  if (!frames_watch) frames_watch.emplace(strand, io->frames, [w = waker] { w->wake(); });
  return lanes;
}

awaitable<SessionEnd> Task::stream(std::shared_ptr<Conn> conn, json ready) {
  // Frames captured before this connection was ready are stale; once "ready" is announced,
  // every frame captured is sent.
  while (io->frames.try_receive()) {
  }
  announce_ready(ready);
  Streaming s(conn, prepare_stream(ready));
  Ticker ticker(timers(), kStatsPeriod, waker->remote());
  auto stop_wait = io->stop.on_stop(waker->remote());
  CancelStop cancel_stop{stop_wait};
  if (io->control) io->control->on_ready(waker->remote());

  std::array<Source, 5> order{Source::Frames, Source::Inbox, Source::Control, Source::Tick,
                              Source::Stop};
  while (!s.done()) {
    std::shuffle(order.begin(), order.end(), rng);
    s.busy = false;
    for (Source source : order) {
      if (s.done()) break;
      co_await stream_step(s, source, ticker);
    }
    if (!s.done()) check_writer(s);
    if (s.done() || s.busy) continue;
    frames_watch->arm();
    co_await waker->wait();
  }
  frames_watch->disarm();
  if (s.end) co_return std::move(*s.end);
  SessionEnd end = co_await say_goodbye(*conn);
  co_return end;
}

awaitable<void> Task::stream_step(Streaming& s, Source source, Ticker& ticker) {
  switch (source) {
    case Source::Frames:
      co_await send_frame(s);
      break;
    case Source::Inbox:
      co_await take_inbox(s);
      break;
    case Source::Control:
      co_await send_control(s);
      break;
    case Source::Tick:
      if (!ticker.take()) break;
      s.busy = true;
      s.conn->push({true, R"({"type":"stats"})"});
      break;
    case Source::Stop:
      if (stop_requested()) s.goodbye = true;
      break;
  }
}

awaitable<void> Task::send_frame(Streaming& s) {
  if (!s.conn->has_room()) {
    s.conn->wants_room = true;
    co_return;
  }
  auto frame = io->frames.try_receive();
  if (!frame) {
    if (frame.error() == rt::RecvError::closed) {
      // No more capture: say goodbye and end for good instead of reconnecting.
      if (!capture_end_logged) log(fmt::format("[{}] captura encerrada", label()));
      capture_end_logged = true;
      s.goodbye = true;
    }
    co_return;
  }
  s.busy = true;
  s.conn->push({false, pcm16_bytes(*frame)});
}

void Task::check_writer(Streaming& s) {
  if (s.conn->write_failed)
    s.end = s.finish(send_failed(*s.conn->write_failed));
  else if (s.conn->write_stalled(kSendStall))
    s.end = s.finish(send_failed(WsFailure::TimedOut));
}

awaitable<void> Task::close(Conn& conn) {
  if (!conn.finished && !conn.idle_writer() && !conn.write_failed) {
    Deadline deadline(timers(), kStopWriteGrace, waker->remote());
    while (!conn.idle_writer() && !conn.write_failed && !deadline.expired()) co_await waker->wait();
  }
  if (!conn.finished && conn.idle_writer() && !conn.write_failed) {
    conn.finished = true;
    conn.writer->wake();
    co_await conn.client->close();
  }
  conn.end();
}

awaitable<void> Task::take_inbox(Streaming& s) {
  std::optional<WsMessage> m = s.conn->pop();
  if (!m) co_return;
  s.busy = true;
  if (m->kind == WsMessage::Kind::End) {
    s.end = s.finish({SessionEnd::Broken{"servidor fechou a conexão"}});
  } else if (m->kind == WsMessage::Kind::Error) {
    s.end = s.finish({SessionEnd::Broken{"conexão caiu: " + failure_text(m->failure)}});
  } else if (m->kind == WsMessage::Kind::Binary) {
    if (!s.passthrough_sentence)
      push_audio({reinterpret_cast<const uint8_t*>(m->data.data()), m->data.size()});
  } else {
    co_await on_server_text(s, m->data);
  }
}

// A server event: sentence bookkeeping, the lanes, the page; an error or "bye" ends the session.
awaitable<void> Task::on_server_text(Streaming& s, const std::string& data) {
  std::optional<json> read = read_server_message(data);
  if (!read) co_return;
  json msg = std::move(*read);
  const ServerMessage m = read_server_fields(msg);
  const bool lane_skip = sentence_facts(s, m);
  if (!lane_skip && s.lanes) lanes_server_event(*s.lanes, m.kind);
  auto err = server_error_of(m);
  server_event(std::move(msg));
  if (err) {
    co_await close(*s.conn);
    s.end = SessionEnd{SessionEnd::ServerError{err->first, err->second}};
  } else if (m.kind == ServerKind::Bye) {
    co_await close(*s.conn);
    s.end = SessionEnd{SessionEnd::Ended{}};
  }
}

// Rooms hand the facts to their tracks; other sessions follow passed-through sentences, whose
// voice is not played. True when the lanes must not see this event.
bool Task::sentence_facts(Streaming& s, const ServerMessage& m) {
  if (io->room_tracks) {
    if (m.track)
      io->room_tracks->track_facts(*m.track, m.type, m.lang ? &*m.lang : nullptr, m.seq.value);
    return false;
  }
  bool lane_skip = false;
  const auto& seq = m.seq.value;
  auto listed = [&] {
    return seq && std::ranges::find(s.passthrough, *seq) != s.passthrough.end();
  };
  if (m.kind == ServerKind::AudioEnd) {
    lane_skip = s.passthrough_sentence || listed();
    s.passthrough_sentence = false;
  } else if (m.kind == ServerKind::AudioStart) {
    s.passthrough_sentence = listed();
    lane_skip = s.passthrough_sentence;
  } else if (m.kind == ServerKind::Passthrough && seq && !listed()) {
    s.passthrough.push_back(*seq);
    while (s.passthrough.size() > kPassthroughKept) s.passthrough.pop_front();
  }
  return lane_skip;
}

awaitable<void> Task::send_control(Streaming& s) {
  if (!io->control) co_return;
  auto c = io->control->try_recv();
  if (!c) {
    if (io->control->is_closed())
      io->control.reset();
    else
      io->control->on_ready(waker->remote());
    co_return;
  }
  s.busy = true;
  s.conn->push({true, control_text(*c)});
}

// The text message a control asks for; a language change is also kept and logged.
std::string Task::control_text(const SessionControl& c) {
  if (auto* j = std::get_if<SessionControl::Json>(&c.value))
    return j->value ? compact(*j->value) : std::string("null");
  if (auto* s = std::get_if<SessionControl::Speaks>(&c.value)) {
    if (io->speaks) {
      MutexLock lock(io->speaks->mutex);
      io->speaks->text = s->lang;
    }
    log(fmt::format("[{}] eu falo {}", label(), s->lang));
    return compact(json{{"speaks", s->lang}, {"type", "update"}});
  }
  return hears_update(std::get<SessionControl::Hears>(c.value).lang);
}

// The room cuts what it plays in the old language and tells the server how far each got.
std::string Task::hears_update(const std::string& lang) {
  std::vector<PlayedReport> reports;
  if (io->room_tracks) reports = io->room_tracks->cut_for_language(lang);
  log(fmt::format("[{}] ouvir em {} ({} frase(s) cortada(s))", label(), lang, reports.size()));
  json update = {{"hears", lang}, {"type", "update"}};
  if (!reports.empty()) update["played"] = played_json(reports);
  return compact(update);
}

// Goodbye: only the server's answers and the time limit count now.
awaitable<SessionEnd> Task::say_goodbye(Conn& conn) {
  Deadline deadline(timers(), kGoodbyeTimeout, waker->remote());
  // A writer stuck since before the stop would hold the goodbye behind it: the socket goes.
  if (conn.write_stalled(kStopWriteGrace) || conn.write_failed) {
    conn.end();
    co_return SessionEnd{SessionEnd::Ended{}};
  }
  conn.push({true, R"({"type":"bye","timeout_s":10})"});
  for (;;) {
    std::optional<WsMessage> m = conn.pop();
    if (!m) {
      if (deadline.expired() || conn.write_failed) {
        co_await close(conn);
        co_return SessionEnd{SessionEnd::Ended{}};
      }
      co_await waker->wait();
      continue;
    }
    if (m->kind == WsMessage::Kind::End || m->kind == WsMessage::Kind::Error) {
      conn.end();
      co_return SessionEnd{SessionEnd::Ended{}};
    }
    if (m->kind == WsMessage::Kind::Binary) {
      push_audio({reinterpret_cast<const uint8_t*>(m->data.data()), m->data.size()});
      continue;
    }
    std::optional<json> read = read_server_message(m->data);
    if (!read) continue;
    json msg = std::move(*read);
    const bool bye = read_server_fields(msg).kind == ServerKind::Bye;
    server_event(std::move(msg));
    if (bye) {
      co_await close(conn);
      co_return SessionEnd{SessionEnd::Ended{}};
    }
  }
}

awaitable<void> Task::run() {
  uint64_t backoff = 1;
  uint32_t failures = 0;
  std::optional<platform::Clock::TimePoint> streak_start;
  bool warned = false;
  auto wait = [&](platform::Clock::Duration d) -> awaitable<void> {
    Deadline deadline(timers(), d, waker->remote());
    auto stop_wait = io->stop.on_stop(waker->remote());
    while (!deadline.expired() && !stop_requested()) co_await waker->wait();
    stop_wait.cancel();
  };
  auto read_holder = [](const std::shared_ptr<SharedText>& h) -> std::optional<std::string> {
    if (!h) return std::nullopt;
    MutexLock lock(h->mutex);
    if (h->text.empty()) return std::nullopt;
    return h->text;
  };

  for (;;) {
    if (stop_requested()) break;
    status(SessionState::Connecting,
           config.ticket_source ? "ingresso de sessão" : config.server_url);
    std::optional<std::string> hears = read_holder(io->hears);
    std::optional<std::string> speaks = read_holder(io->speaks);
    Attempt attempt = co_await connect(std::move(hears), std::move(speaks));
    SessionEnd result{SessionEnd::Ended{}};
    if (auto* c = std::get_if<Connected>(&attempt)) {
      std::shared_ptr<Conn> conn = c->conn;
      json ready = std::move(c->ready);
      result = co_await stream(std::move(conn), std::move(ready));
    } else if (auto* e = std::get_if<SessionEnd>(&attempt)) {
      result = std::move(*e);
    }
    if (!std::holds_alternative<SessionEnd::ConnectFailed>(result.value)) {
      failures = 0;
      streak_start.reset();
    }
    if (std::holds_alternative<SessionEnd::Ended>(result.value)) break;
    if (auto* e = std::get_if<SessionEnd::ServerError>(&result.value)) {
      log(fmt::format("[{}] sessão encerrada pelo servidor: {} {}", label(), e->code, e->message));
      status(SessionState::Error, e->code + ": " + e->message);
      (void)io->events.send(EngineEvent{EngineEvent::ServerClosed{label(), e->code, e->message}});
      co_return;
    }
    if (stop_requested()) break;
    if (auto* e = std::get_if<SessionEnd::Broken>(&result.value)) {
      log(fmt::format("[{}] {}; reconectando em {}s", label(), e->text, backoff));
      status(SessionState::Reconnecting, e->text);
      co_await wait(seconds(backoff));
      backoff = std::min<uint64_t>(backoff * 2, 10);
    } else if (auto* e = std::get_if<SessionEnd::ConnectFailed>(&result.value)) {
      ++failures;
      const auto now = clock.now();
      if (!streak_start) streak_start = now;
      const bool suspect = failures >= 3 || now - *streak_start >= seconds(20);
      log(fmt::format("[{}] {} ({}, {}); reconectando em {}s", label(), e->message, e->category,
                      e->host, backoff));
      if (suspect && !warned) {
        warned = true;
        log(fmt::format("[{}] rede bloqueando o servidor de tradução: {} em {} após {} falhas",
                        label(), e->category, e->host, failures));
      }
      status(SessionState::Reconnecting,
             suspect ? "blocked:" + e->category + ":" + e->host : e->message);
      co_await wait(seconds(backoff));
      backoff = std::min<uint64_t>(backoff * 2, 10);
    } else if (auto* e = std::get_if<SessionEnd::Starting>(&result.value)) {
      const uint64_t wait_s = e->retry_after_s < 3 ? 2 : std::min<uint64_t>(e->retry_after_s, 30);
      log(fmt::format("[{}] servidor ligando (~{} s); perguntando de novo em {}s", label(),
                      e->eta_s, wait_s));
      status(SessionState::Connecting, fmt::format("starting:{}", e->eta_s));
      co_await wait(seconds(wait_s));
      backoff = 1;
    } else if (auto* e = std::get_if<SessionEnd::Approval>(&result.value)) {
      status(SessionState::Connecting, "approval:" + e->status);
      co_await wait(seconds(5));
      backoff = 1;
    }
  }
  send({session_event_new(label(), SessionState::Closed)});
}

}  // namespace

std::optional<nlohmann::json> read_server_message(std::string_view text) {
  if (!::tolvera::json::within_limits(text, kServerMessageLimits)) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string host_label(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto colon = url.rfind(':'); colon != std::string_view::npos) {
    std::string_view after = url.substr(colon + 1);
    if (std::ranges::all_of(after, [](char c) { return c >= '0' && c <= '9'; }))
      url = url.substr(0, colon);
  }
  size_t pos = 0;
  for (size_t n = 0; n < 120 && pos < url.size(); ++n) decode_utf8(url, pos);
  return std::string(url.substr(0, pos));
}

std::future<void> session_task_spawn(platform::Runtime& runtime, platform::Clock& clock,
                                     SessionConfig config, std::shared_ptr<SessionIo> io) {
  auto strand = asio::make_strand(platform::io_context(runtime));
  auto task = std::make_shared<Task>(strand, runtime, clock, std::move(config), std::move(io));
  // Ready once the task and its reader and writer are gone, not when the task's coroutine
  // returns: until then they still run on the strand, and an owner that took the end of
  // the coroutine for the end of the session could free what they use.
  auto future = task->finished->promise.get_future();
  asio::co_spawn(
      strand, [task]() -> awaitable<void> { co_await task->run(); },
      [label = task->label()](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          log::error(kLogTarget, "[{}] session task failed: {}", label, e.what());
        }
      });
  return future;
}

}  // namespace tolvera
