#include "engine/vcam/face_client.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/tls.hpp"
#include "engine/net/http.hpp"
#include "platform/log.hpp"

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
  log::info(kLogTarget, "[face] link for {}/{} ({})", key->avatar_id, key->variation, key->lang);
  if (spawn_) spawn_(*key, std::move(lanesRef), std::move(fetcher), std::move(stopped));
}

}  // namespace tolvera
