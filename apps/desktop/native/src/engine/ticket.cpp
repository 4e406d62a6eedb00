#include "engine/ticket.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/build_info.hpp"
#include "base/json/read.hpp"
#include "base/text.hpp"
#include "engine/net/http.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultWebBase = "https://translate.tolvera.app";
constexpr int64_t kDefaultLifetimeS = 240;
constexpr size_t kMicDeviceChars = 160;
// The answer is a small record; deeper nesting is refused before it is parsed or copied.
constexpr platform::JsonLimits kAnswerLimits{.max_depth = 64, .max_bytes = 1 << 20};

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or(const json& object, std::string_view key, std::string_view fallback = {}) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::string trimmed_text(const json& object, std::string_view key) {
  return std::string(trim(text_or(object, key)));
}

const json& sub(const json& object, std::string_view key) {
  static const json null_value;
  const json* v = member(object, key);
  return v ? *v : null_value;
}

std::optional<bool> bool_of(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<double> number_of(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

// A finite, non-negative number rounded half away from zero, saturating.
std::optional<uint64_t> whole_seconds(const json& object, std::string_view key) {
  auto v = number_of(object, key);
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  double r = std::round(*v);
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

std::string first_chars(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t i = 0; i < count && pos < text.size(); ++i) decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

std::optional<int64_t> signed_int(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

TicketRefused refused(std::string_view code) {
  return TicketRefused{std::string(code), std::string(ticket_error_text(code).value_or(""))};
}

TicketOutcome validate_ticket(const json& answer, int64_t now) {
  TranslateTicket t;
  t.ws_url = trimmed_text(answer, "ws_url");
  t.token = trimmed_text(answer, "token");
  t.session_id = trimmed_text(answer, "session_id");
  bool ws = t.ws_url.starts_with("ws://") || t.ws_url.starts_with("wss://");
  if (!ws || t.token.empty() || t.session_id.empty())
    return TicketFailed{"ingresso de sessão inválido (sem ws_url/token/session_id)"};
  t.expires_at = now + kDefaultLifetimeS;
  if (const json* e = member(answer, "expires_at"); e && e->is_string()) {
    if (auto at = parse_expires_at(e->get<std::string>())) t.expires_at = *at;
  }
  t.seconds_left = number_of(answer, "seconds_left").value_or(0);
  t.in_factor = number_of(answer, "in_factor").value_or(0.5);
  const json& pod = sub(answer, "pod");
  t.pod_id = text_or(pod, "id");
  t.pod_region = text_or(pod, "region");
  const json& room = sub(answer, "room");
  t.room_owner = bool_of(room, "owner").value_or(false);
  t.room_role = text_or(room, "role");
  const json& billing = sub(room, "billing");
  t.billing_payer = text_or(billing, "payer");
  t.billing_policy = text_or(billing, "policy");
  t.voice_state = text_or(sub(answer, "voice"), "state");
  if (const json* f = member(answer, "speaker_filter"); f && f->is_object()) t.speaker_filter = *f;
  const json& desktop = sub(answer, "desktop");
  t.process_capture = bool_of(desktop, "process_capture");
  t.loopback_cancel = bool_of(desktop, "loopback_cancel");
  return t;
}

}  // namespace

std::optional<std::string_view> ticket_error_text(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"no_minutes", "sem minutos: compre minutos ou mude de plano"},
      {"not_configured", "o serviço de tradução não está configurado no servidor"},
      {"room_in_use", "o link desta chamada já pertence a outra conta"},
      {"room_not_found", "essa Sala não existe (confira o link ou o código)"},
      {"room_ended", "essa Sala foi encerrada"},
      {"room_forbidden", "o anfitrião não admitiu você nesta Sala"},
      {"legal_required", "aceite os termos atuais para continuar"},
      {"org_blocked", "sua empresa ainda não liberou o app de PC para você"},
      {"unauthorized", "sessão expirada: entre de novo na sua conta"},
  };
  for (const auto& [c, message] : kTable)
    if (c == code) return message;
  return std::nullopt;
}

std::string web_base_url(std::optional<std::string_view> env_value) {
  if (env_value) {
    std::string_view v = trim(*env_value);
    if (v.starts_with("http://") || v.starts_with("https://")) {
      while (v.ends_with('/')) v.remove_suffix(1);
      if (v != "http:" && v != "https:") return std::string(v);
    }
  }
  return std::string(kDefaultWebBase);
}

std::string ticket_request_url(std::string_view web_base) {
  while (web_base.ends_with('/')) web_base.remove_suffix(1);
  return std::string(web_base) + "/api/translate/session";
}

std::string ticket_request_body(const TicketRequest& r) {
  using nlohmann::json;  // not the namespace of base/json
  json body = json::object();
  if (r.join) {
    body["room"] = r.room;
    body["join"] = true;
    body["role"] = r.role == "listener" ? "listener" : "participant";
  } else if (!r.room.empty()) {
    body["room"] = r.room;
    body["visibility"] = r.visibility == "public" ? "public" : "private";
  }
  if (!r.region.empty()) body["region"] = r.region;
  body["prepare_voice"] = true;
  if (!r.purpose.empty()) body["purpose"] = r.purpose;
  if (r.legal_gate) body["legal_gate"] = true;
  std::string_view device = trim(r.device);
  if (!device.empty())
    body["mic"] = json{{"platform", "desktop"}, {"device", first_chars(device, kMicDeviceChars)}};
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<int64_t> parse_expires_at(std::string_view raw) {
  std::string_view s = trim(raw);
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto year = signed_int(s.substr(0, 4));
  auto month = signed_int(s.substr(5, 2));
  auto day = signed_int(s.substr(8, 2));
  auto hour = signed_int(s.substr(11, 2));
  auto minute = signed_int(s.substr(14, 2));
  auto second = signed_int(s.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 ||
      *minute < 0 || *minute > 59 || *second < 0 || *second > 60)
    return std::nullopt;
  std::string_view rest = s.substr(19);
  if (rest.starts_with('.')) {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    rest.remove_prefix(i);
  }
  int64_t offset = 0;
  if (rest.empty() || rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto hh = signed_int(rest.substr(1, 2));
    auto mm = signed_int(rest.substr(4, 2));
    if (!hh || !mm) return std::nullopt;
    offset = (*hh * 3600 + *mm * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
         offset;
}

TicketOutcome ticket_outcome(long status, std::string_view body, int64_t now) {
  using nlohmann::json;  // not the namespace of base/json
  json answer = ::tolvera::json::within_limits(body, kAnswerLimits)
                    ? json::parse(body, nullptr, false)
                    : json(json::value_t::discarded);
  if (answer.is_discarded()) answer = nullptr;
  const std::string code = trimmed_text(answer, "error");

  switch (status) {
    case 200:
    case 201:
      return validate_ticket(answer, now);
    case 400:
      if (code == "room_required") return refused("room_not_found");
      break;
    case 401:
      return refused("unauthorized");
    case 402:
      if (const json* reason = member(answer, "reason");
          reason && reason->is_string() && reason->get<std::string>() == "host_no_minutes")
        return TicketRefused{"host_no_minutes", "os minutos de quem criou a Sala acabaram"};
      return refused("no_minutes");
    case 403:
      if (code == "approval_required") {
        const json* s = member(answer, "status");
        return TicketApproval{s && s->is_string() ? s->get<std::string>() : "pending"};
      }
      if (code == "forbidden") return refused("room_forbidden");
      if (code == "legal_required") return refused("legal_required");
      if (code == "feature_not_in_plan" || code == "feature_not_in_profile" ||
          code == "feature_soon" || code == "feature_paused")
        return TicketRefused{"org_blocked",
                             std::string(*ticket_error_text("org_blocked")) + " [" + code + "]"};
      return refused("unauthorized");
    case 404:
      if (code == "room_not_found") return refused("room_not_found");
      break;
    case 409:
      if (code == "room_in_use" || code.empty()) return refused("room_in_use");
      break;
    case 410:
      return refused("room_ended");
    case 503:
      if (code == "no_server")
        return TicketRefused{
            "no_server",
            "nenhum servidor de tradução disponível agora; tente de novo em instantes"};
      if (code == "not_configured") return refused("not_configured");
      if (code == "starting") {
        TicketStarting s;
        s.eta_s = std::min<uint64_t>(whole_seconds(answer, "eta_s").value_or(60), 900);
        s.retry_after_s = whole_seconds(answer, "retry_after_s").value_or(10);
        return s;
      }
      break;
    default:
      break;
  }
  std::string what = "HTTP " + std::to_string(status);
  if (!code.empty()) what += " " + code;
  return TicketFailed{"ingresso de sessão falhou: " + what};
}

TicketOutcome request_session_ticket_blocking(const TicketRequest& request,
                                              const std::function<int64_t()>& now,
                                              std::chrono::milliseconds timeout) {
  net::HttpRequest http;
  http.method = "POST";
  http.url = ticket_request_url(request.web_base);
  if (!http.url.starts_with("http://") && !http.url.starts_with("https://"))
    return TicketFailed{"ingresso: cliente HTTP: endereço inválido"};
  http.headers = {{"Authorization", "Bearer " + request.token},
                  {"Content-Type", "application/json"}};
  http.body = ticket_request_body(request);
  http.timeout = timeout;
  net::http_trust_from_env(http);
  auto answer = net::http_send(http);
  if (!answer) {
    switch (answer.error().kind) {
      case net::HttpErrorKind::Client:
        return TicketFailed{"ingresso: cliente HTTP: " + answer.error().text};
      case net::HttpErrorKind::Timeout:
        return TicketFailed{"ingresso de sessão: tempo esgotado"};
      case net::HttpErrorKind::Network:
        // The user sees the short reason; the log keeps what the connection said.
        log::warn(kEngineTarget, "ingresso de sessão: {}: {}", http.url, answer.error().text);
        return TicketFailed{"ingresso de sessão: falha de rede"};
    }
  }
  return ticket_outcome(answer->status, answer->body, now());
}

int64_t unix_time_s(const platform::Clock& clock) {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::future<TicketOutcome> request_session_ticket(platform::Runtime& runtime,
                                                  platform::Clock& clock, TicketRequest request) {
  return runtime.run_blocking([request = std::move(request), &clock]() {
    return request_session_ticket_blocking(request, [&clock] { return unix_time_s(clock); });
  });
}

}  // namespace tolvera
