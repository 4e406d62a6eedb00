#include "engine/vcam/face_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <deque>
#include <nlohmann/json.hpp>

#include "base/log_text.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"
#include "engine/net/http.hpp"
#include "engine/session/waker.hpp"
#include "engine/session/ws_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_asio.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::vcam::face_client";

std::string string_member(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

FaceTicketOutcome ticket_of(long status, const std::string& body,
                            std::optional<uint64_t> retryAfter) {
  const json answer = json::parse(body, nullptr, false);
  const json value = answer.is_discarded() ? json(nullptr) : answer;
  const std::string code = string_member(value, "error");
  const std::string http = "http_" + std::to_string(status);
  switch (status) {
    case 200: {
      const bool strings = value.is_object() && value.contains("ws_url") &&
                           value["ws_url"].is_string() && value.contains("ticket") &&
                           value["ticket"].is_string();
      if (!strings) return FaceTicketFailed{"bad answer"};
      FaceTicket t{value["ws_url"].get<std::string>(), value["ticket"].get<std::string>()};
      const bool ws = t.ws_url.starts_with("wss://") || t.ws_url.starts_with("ws://");
      if (!ws || t.ticket.empty()) return FaceTicketFailed{"bad answer"};
      return t;
    }
    case 400:
    case 401:
    case 403:
    case 404:
      return FaceTicketRefused{code.empty() ? http : code};
    case 503:
      if (code == "face_starting")
        return FaceTicketRetry{std::clamp<uint64_t>(retryAfter.value_or(20), 5, 60)};
      return FaceTicketRefused{code.empty() ? http : code};
    default:
      return FaceTicketFailed{http};
  }
}

}  // namespace

std::string face_ticket_address(std::string_view web_base) {
  while (web_base.ends_with('/')) web_base.remove_suffix(1);
  return std::string(web_base) + "/api/face/pc-session";
}

std::optional<std::pair<std::string, std::string>> face_avatar_of(std::string_view id) {
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

std::optional<uint64_t> retry_after_seconds(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  std::string_view v = trim(*value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

FaceTicketOutcome face_ticket_request(std::string_view token, const std::string& address,
                                      const std::string& avatar_id, const std::string& variation,
                                      const std::string& lang) {
  const std::string_view bearer = trim(token);
  if (bearer.empty()) return FaceTicketRefused{"unauthorized"};
  tls_install_default_provider();
  net::HttpRequest http;
  http.method = "POST";
  http.url = address;
  http.headers = {{"Authorization", "Bearer " + std::string(bearer)},
                  {"Content-Type", "application/json"}};
  http.body = json{{"avatar_id", avatar_id}, {"lang", lang}, {"variation", variation}}.dump();
  http.timeout = std::chrono::seconds(10);
  net::http_trust_from_env(http);
  auto answer = net::http_send(http);
  if (!answer) {
    if (answer.error().kind == net::HttpErrorKind::Client)
      return FaceTicketFailed{answer.error().text};
    return FaceTicketFailed{"network"};
  }
  const std::optional<std::string> retry = net::http_header(*answer, "retry-after");
  return ticket_of(
      answer->status, answer->body,
      retry_after_seconds(retry ? std::optional<std::string_view>(*retry) : std::nullopt));
}

FaceLink::FaceLink(FaceLanesWiring lanes_wiring,
                   std::function<std::optional<std::string>()> wanted_avatar,
                   FaceSessionSpawn spawn)
    : lanesWiring_(std::move(lanes_wiring)),
      wantedAvatar_(std::move(wanted_avatar)),
      spawn_(std::move(spawn)) {}

FaceLink::~FaceLink() = default;

std::shared_ptr<VcamFaceLanes> FaceLink::lanes() {
  MutexLock lock(lanesMutex_);
  if (!lanes_) lanes_ = std::make_shared<VcamFaceLanes>(lanesWiring_);
  return lanes_;
}

std::shared_ptr<VcamFaceLanes> FaceLink::lanes_if_built() {
  MutexLock lock(lanesMutex_);
  return lanes_;
}

std::optional<FaceSessionKey> FaceLink::running_key() {
  MutexLock lock(mutex_);
  if (!current_) return std::nullopt;
  return current_->key;
}

void FaceLink::set_context(FaceLinkContext context, std::vector<PlaybackQueuePtr> outputs) {
  lanes()->set_outputs(std::move(outputs));
  std::optional<FaceLinkContext> old;
  {
    MutexLock lock(mutex_);
    old = std::exchange(context_, std::move(context));
  }
  sync();
}

void FaceLink::clear_context() {
  std::optional<FaceLinkContext> old;
  {
    MutexLock lock(mutex_);
    old = std::exchange(context_, std::nullopt);
  }
  sync();
  lanes()->set_outputs({});
}

std::optional<FaceSessionKey> FaceLink::wanted() {
  MutexLock lock(mutex_);
  if (!context_ || !wantedAvatar_) return std::nullopt;
  const std::optional<std::string> id = wantedAvatar_();
  if (!id) return std::nullopt;
  auto avatar = face_avatar_of(*id);
  if (!avatar) return std::nullopt;
  return FaceSessionKey{std::move(avatar->first), std::move(avatar->second), context_->lang};
}

void FaceLink::sync() {
  const std::optional<FaceSessionKey> key = wanted();
  std::shared_ptr<VcamFaceLanes> lanesRef = lanes();
  MutexLock lock(mutex_);
  const std::optional<FaceSessionKey> running =
      current_ ? std::optional<FaceSessionKey>(current_->key) : std::nullopt;
  if (key == running) return;
  if (current_) {
    current_->stop.raise();
    current_.reset();
  }
  if (!context_ || !key) return;
  auto [stop, stopped] = rt::stop_signal_new();
  FaceTicketFetcher fetcher = [base = context_->web_base,
                               token = context_->token_source](const FaceSessionKey& k) {
    return face_ticket_request(token ? token() : std::string(), face_ticket_address(base),
                               k.avatar_id, k.variation, k.lang);
  };
  current_.emplace(Current{*key, std::move(stop)});
  log::info(kLogTarget, "[face] link for {}/{} ({})", PeerText{key->avatar_id},
            PeerText{key->variation}, PeerText{key->lang});
  if (spawn_) spawn_(*key, std::move(lanesRef), std::move(fetcher), std::move(stopped));
}

}  // namespace tolvera

// ---- Face session ----

namespace tolvera {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyTime = asio::steady_timer::time_point;
using std::chrono::milliseconds;

// A due time is at most a wait (600 ms) or a lead away; the cap only bounds a clock's jump.
constexpr auto kReleaseWaitCap = milliseconds(1000);
constexpr auto kPingPeriod = milliseconds(5000);
constexpr size_t kFrameHeader = 14;
constexpr size_t kFrameMin = 15;
constexpr uint64_t kBackoffCap = 30;
constexpr uint64_t kBusyWait = 30;
constexpr uint64_t kRefusedWait = 60;
// Lines the service's own messages may put into the log per minute, each kind.
constexpr uint32_t kPeerLinesPerMinute = 20;

uint32_t be32(const std::string& d, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3]));
}

uint32_t bounded_ms(const json& j, const char* key, double cap) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 600;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return 600;
  return static_cast<uint32_t>(std::clamp(v, 0.0, cap));
}

std::string error_code_of(const json& j) {
  std::string code = string_member(j, "code");
  return code.empty() && !(j.contains("code") && j["code"].is_string()) ? "error" : code;
}

struct SessionEnd {
  enum class Kind { Stopped, Busy, Refused, Dropped };
  Kind kind;
  std::string text;
  bool live = false;
};

std::string ws_failure_text(WsFailure f) {
  switch (f) {
    case WsFailure::Closed:
      return "connection closed";
    case WsFailure::TimedOut:
      return "timed out";
    case WsFailure::Broken:
      break;
  }
  return "connection broken";
}

SessionEnd dropped(std::string reason, bool live) {
  return {SessionEnd::Kind::Dropped, std::move(reason), live};
}

// The messages the reader coroutine took off the socket, for the session to handle.
struct Inbox {
  std::deque<WsMessage> messages;
};

class FaceSession : public std::enable_shared_from_this<FaceSession> {
 public:
  FaceSession(platform::Runtime& runtime, FaceSessionKey key, std::shared_ptr<VcamFaceLanes> lanes,
              FaceTicketFetcher fetch, rt::StopReceiver stop, FaceSessionOptions options)
      : runtime_(runtime),
        strand_(asio::make_strand(platform::io_context(runtime))),
        waker_(std::make_shared<Waker>(strand_)),
        key_(std::move(key)),
        lanes_(std::move(lanes)),
        fetch_(std::move(fetch)),
        stop_(std::move(stop)),
        options_(options) {}

  Strand strand() const { return strand_; }
  awaitable<void> run();

 private:
  bool stopped() const { return stop_.stop_requested(); }
  awaitable<std::optional<FaceTicketOutcome>> ask_ticket();
  awaitable<SessionEnd> attempt(const FaceTicket& ticket);
  awaitable<std::optional<SessionEnd>> connect(std::shared_ptr<WsClient> client,
                                               const std::string& url);
  awaitable<std::variant<FaceReady, SessionEnd>> await_ready(const std::shared_ptr<Inbox>& inbox);
  awaitable<SessionEnd> link(WsClient& client, const std::shared_ptr<Inbox>& inbox,
                             const FaceReady& ready);
  std::optional<SessionEnd> on_message(const WsMessage& m);
  uint64_t wait_after(const SessionEnd& end);
  awaitable<bool> sleep(uint64_t seconds);

  platform::Runtime& runtime_;
  Strand strand_;
  std::shared_ptr<Waker> waker_;
  FaceSessionKey key_;
  std::shared_ptr<VcamFaceLanes> lanes_;
  FaceTicketFetcher fetch_;
  rt::StopReceiver stop_;
  FaceSessionOptions options_;
  uint64_t backoff_ = 1;
  LogRateLimit error_lines_{kPeerLinesPerMinute};
  LogRateLimit stats_lines_{kPeerLinesPerMinute};
  LogRateLimit no_render_lines_{kPeerLinesPerMinute};
};

awaitable<void> FaceSession::run() {
  rt::StopWait stopWait = stop_.on_stop(waker_->remote());
  while (!stopped()) {
    lanes_->set_state(FaceLinkState::Starting);
    std::optional<FaceTicketOutcome> outcome = co_await ask_ticket();
    if (!outcome) break;
    uint64_t wait = 0;
    if (auto* retry = std::get_if<FaceTicketRetry>(&*outcome)) {
      wait = retry->seconds;
    } else if (auto* refused = std::get_if<FaceTicketRefused>(&*outcome)) {
      log::warn(kLogTarget, "[face] session refused: {}", PeerText{refused->code});
      lanes_->set_state(FaceLinkState::Error);
      wait = kRefusedWait;
    } else if (auto* failed = std::get_if<FaceTicketFailed>(&*outcome)) {
      log::warn(kLogTarget, "[face] session ask: {}; again in {} s", failed->message, backoff_);
      wait = backoff_;
      backoff_ = std::min(2 * wait, kBackoffCap);
    } else {
      const SessionEnd end = co_await attempt(std::get<FaceTicket>(*outcome));
      if (end.kind == SessionEnd::Kind::Stopped) break;
      wait = wait_after(end);
    }
    if (!co_await sleep(wait)) break;
  }
  stopWait.cancel();
  lanes_->detach();
  lanes_->set_state(FaceLinkState::Off);
}

uint64_t FaceSession::wait_after(const SessionEnd& end) {
  switch (end.kind) {
    case SessionEnd::Kind::Busy:
      lanes_->set_state(FaceLinkState::Busy);
      return kBusyWait;
    case SessionEnd::Kind::Refused:
      log::warn(kLogTarget, "[face] vq-face refused: {}", PeerText{end.text});
      lanes_->set_state(FaceLinkState::Error);
      return kRefusedWait;
    default:
      break;
  }
  if (end.live) backoff_ = 1;
  const uint64_t wait = backoff_;
  log::warn(kLogTarget, "[face] link dropped ({}); again in {} s", PeerText{end.text}, wait);
  backoff_ = std::min(2 * wait, kBackoffCap);
  return wait;
}

awaitable<bool> FaceSession::sleep(uint64_t seconds) {
  if (stopped()) co_return false;
  const auto until = asio::steady_timer::clock_type::now() +
                     options_.wait_unit * static_cast<int64_t>(std::min<uint64_t>(seconds, 3600));
  while (asio::steady_timer::clock_type::now() < until) {
    if (stopped()) co_return false;
    co_await waker_->wait_until(until);
  }
  co_return !stopped();
}

// The fetcher blocks (HTTPS), so it runs on the blocking pool; the stop ends the wait. The
// answer is left in a slot of its own and announced through the remote wake-up, which does
// nothing once the session (or the runtime) is gone.
awaitable<std::optional<FaceTicketOutcome>> FaceSession::ask_ticket() {
  struct Slot {
    Mutex mutex;
    std::optional<FaceTicketOutcome> outcome TOLVERA_GUARDED_BY(mutex);
  };
  auto slot = std::make_shared<Slot>();
  runtime_.spawn_blocking([fetch = fetch_, key = key_, slot, wake = waker_->remote()] {
    FaceTicketOutcome outcome = fetch(key);
    {
      MutexLock lock(slot->mutex);
      slot->outcome = std::move(outcome);
    }
    wake();
  });
  for (;;) {
    {
      MutexLock lock(slot->mutex);
      if (slot->outcome) co_return std::move(slot->outcome);
    }
    if (stopped()) co_return std::nullopt;
    co_await waker_->wait_until(SteadyTime::max());
  }
}

// The stop is not watched here: a connect ends by itself within the time-out.
awaitable<std::optional<SessionEnd>> FaceSession::connect(std::shared_ptr<WsClient> client,
                                                          const std::string& url) {
  auto result = std::make_shared<std::optional<std::expected<void, WsConnectError>>>();
  asio::co_spawn(
      strand_,
      [client, url, result, w = waker_]() -> awaitable<void> {
        *result = co_await client->connect(url);
        w->wake();
      },
      asio::detached);
  const auto deadline = asio::steady_timer::clock_type::now() + options_.connect_timeout;
  while (!*result) {
    if (asio::steady_timer::clock_type::now() >= deadline) {
      client->abort();
      co_return dropped("connect timeout", false);
    }
    co_await waker_->wait_until(deadline);
  }
  if (!**result) co_return dropped("connect: " + (*result)->error().text, false);
  co_return std::nullopt;
}

awaitable<SessionEnd> FaceSession::attempt(const FaceTicket& ticket) {
  tls_install_default_provider();
  auto client = std::make_shared<WsClient>(strand_);
  if (auto failed = co_await connect(client, ticket.ws_url)) co_return std::move(*failed);
  if (!co_await client->write_text(face_hello(key_.lang, ticket.ticket))) {
    co_await client->close();
    co_return dropped("hello", false);
  }
  auto inbox = std::make_shared<Inbox>();
  asio::co_spawn(
      strand_,
      [client, inbox, w = waker_]() -> awaitable<void> {
        for (;;) {
          WsMessage m = co_await client->read();
          const bool last = m.kind == WsMessage::Kind::End || m.kind == WsMessage::Kind::Error;
          inbox->messages.push_back(std::move(m));
          w->wake();
          if (last) co_return;
        }
      },
      asio::detached);
  auto ready = co_await await_ready(inbox);
  if (auto* end = std::get_if<SessionEnd>(&ready)) {
    client->abort();
    co_return std::move(*end);
  }
  const FaceReady& r = std::get<FaceReady>(ready);
  log::info(kLogTarget, "[face] live (offset {} ms, lat {} ms, engine {})", r.offset_ms, r.lat_ms,
            PeerText{r.engine});
  SessionEnd end = co_await link(*client, inbox, r);
  lanes_->detach();
  co_await client->close();
  client->abort();
  co_return end;
}

awaitable<std::variant<FaceReady, SessionEnd>> FaceSession::await_ready(
    const std::shared_ptr<Inbox>& inbox) {
  const auto deadline = asio::steady_timer::clock_type::now() + options_.ready_timeout;
  for (;;) {
    if (stopped()) co_return SessionEnd{SessionEnd::Kind::Stopped, {}, false};
    if (inbox->messages.empty()) {
      if (asio::steady_timer::clock_type::now() >= deadline) co_return dropped("no ready", false);
      co_await waker_->wait_until(deadline);
      continue;
    }
    WsMessage m = std::move(inbox->messages.front());
    inbox->messages.pop_front();
    if (m.kind == WsMessage::Kind::Binary) continue;
    if (m.kind != WsMessage::Kind::Text) co_return dropped("no ready", false);
    const json j = json::parse(m.data, nullptr, false);
    if (j.is_discarded()) co_return dropped("no ready", false);
    if (string_member(j, "type") == "ready") co_return face_ready_read(m.data);
    const std::string code = error_code_of(j);
    if (code == "busy") co_return SessionEnd{SessionEnd::Kind::Busy, {}, false};
    co_return SessionEnd{SessionEnd::Kind::Refused, code, false};
  }
}

// One thing at a time: queued lane traffic, what the service sent, the release pass, the
// ping. The release pass runs after each wake-up and arms the timer only for the next
// sentence due (its scheduled start or the end of its wait), so an idle link sleeps until
// its ping instead of waking every 10 ms; held voice still leaves at its due millisecond.
// Every lane operation that gives a sentence a due time either runs here (a frame) or
// queues a message for the service (its first voice chunk), which wakes this loop.
awaitable<SessionEnd> FaceSession::link(WsClient& client, const std::shared_ptr<Inbox>& inbox,
                                        const FaceReady& ready) {
  auto [tx, rx] = rt::unbounded_channel<FaceOutgoing>();
  using Clock = asio::steady_timer::clock_type;
  auto nextPing = Clock::now();
  // Made once: waiting for the next message then costs no allocation per voice chunk.
  const auto wake = std::make_shared<const std::function<void()>>(waker_->remote());
  rx.on_ready(wake);
  lanes_->attach(ready.offset_ms, ready.lat_ms, ready.max_wait_ms, std::move(tx));
  for (;;) {
    if (stopped()) co_return SessionEnd{SessionEnd::Kind::Stopped, {}, true};
    while (std::optional<FaceOutgoing> out = rx.try_recv()) {
      const auto written =
          out->binary ? co_await client.write_binary(std::span(
                            reinterpret_cast<const uint8_t*>(out->data.data()), out->data.size()))
                      : co_await client.write_text(out->data);
      if (!written) co_return dropped("send: " + ws_failure_text(written.error()), true);
      lanes_->recycle(std::move(out->data));
    }
    if (rx.is_closed()) co_return dropped("closed", true);
    rx.on_ready(wake);
    while (!inbox->messages.empty()) {
      WsMessage m = std::move(inbox->messages.front());
      inbox->messages.pop_front();
      if (auto end = on_message(m)) co_return std::move(*end);
    }
    auto nextRelease = Clock::time_point::max();
    if (const std::optional<int64_t> due = lanes_->release_tick()) {
      const int64_t in = std::clamp<int64_t>(*due - lanes_->now_ms(), 0, kReleaseWaitCap.count());
      nextRelease = Clock::now() + milliseconds(in);
    }
    if (Clock::now() >= nextPing) {
      const json ping{{"type", "ping"}, {"t", lanes_->now_ms()}};
      (void)co_await client.write_text(ping.dump());
      nextPing = Clock::now() + kPingPeriod;
    }
    co_await waker_->wait_until(std::min(nextRelease, nextPing));
  }
}

std::optional<SessionEnd> FaceSession::on_message(const WsMessage& m) {
  switch (m.kind) {
    case WsMessage::Kind::End:
      return dropped("closed by vq-face", true);
    case WsMessage::Kind::Error:
      return dropped(ws_failure_text(m.failure), true);
    case WsMessage::Kind::Binary: {
      if (m.data.size() < kFrameMin || !m.data.starts_with("VV")) return std::nullopt;
      const FrameVerdict v = lanes_->on_frame(be32(m.data, 2), be32(m.data, 6));
      if (v.show)
        lanes_->push_frame(std::span(reinterpret_cast<const uint8_t*>(m.data.data()) + kFrameHeader,
                                     m.data.size() - kFrameHeader),
                           v.due_ms);
      return std::nullopt;
    }
    case WsMessage::Kind::Text:
      break;
  }
  const json j = json::parse(m.data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const std::string type = string_member(j, "type");
  if (type == "error") {
    const std::string code = error_code_of(j);
    if (code == "busy") return SessionEnd{SessionEnd::Kind::Busy, {}, true};
    if (code != "error") return SessionEnd{SessionEnd::Kind::Refused, code, true};
    if (!(j.contains("message") && j["message"].is_string()))
      return SessionEnd{SessionEnd::Kind::Refused, "error", true};
    if (auto skipped = error_lines_.admit())
      log::warn(kLogTarget, "[face] {}{}", PeerText{j["message"].get_ref<const std::string&>()},
                dropped_note(*skipped));
  } else if (type == "stats") {
    if (auto skipped = stats_lines_.admit())
      log::info(kLogTarget, "[face] stats {}{}", PeerText{j.dump()}, dropped_note(*skipped));
  } else if (type == "video_state" && string_member(j, "state") == "busy") {
    if (auto skipped = no_render_lines_.admit())
      log::warn(kLogTarget, "[face] vq-face has no render for this sentence{}",
                dropped_note(*skipped));
  }
  return std::nullopt;
}

}  // namespace

FaceReady face_ready_read(std::string_view ready_json) {
  FaceReady r;
  const json j = json::parse(ready_json, nullptr, false);
  if (!j.is_object()) return r;
  if (auto it = j.find("offset_ms"); it != j.end() && it->is_number()) {
    const double v = it->get<double>();
    constexpr double kMax = 9223372036854775807.0;
    if (std::isfinite(v))
      r.offset_ms = v >= kMax    ? INT64_MAX
                    : v <= -kMax ? INT64_MIN
                                 : static_cast<int64_t>(std::round(v));
  }
  r.lat_ms = bounded_ms(j, "lat_ms", 5000);
  r.max_wait_ms = bounded_ms(j, "max_wait_ms", 600);
  r.engine = string_member(j, "engine");
  return r;
}

std::string face_hello(std::string_view lang, std::string_view ticket) {
  return json{{"type", "hello"},
              {"codec", "jpeg"},
              {"fps", 25},
              {"lang", std::string(lang)},
              {"ticket", std::string(ticket)}}
      .dump();
}

void face_session_spawn(platform::Runtime& runtime, FaceSessionKey key,
                        std::shared_ptr<VcamFaceLanes> lanes, FaceTicketFetcher fetch,
                        rt::StopReceiver stop, FaceSessionOptions options) {
  auto session = std::make_shared<FaceSession>(runtime, std::move(key), std::move(lanes),
                                               std::move(fetch), std::move(stop), options);
  asio::co_spawn(
      session->strand(), [session]() -> awaitable<void> { co_await session->run(); },
      asio::detached);
}

}  // namespace tolvera
