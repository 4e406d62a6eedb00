#pragma once
// The session ticket: one HTTPS request to the web application that names the translation
// server of a session (or refuses, or says a server is starting, or that the room's host
// must admit the user). Every answer, and every failure, becomes one TicketOutcome.
//
// Thread contract: pure functions on any thread; request_session_ticket runs its request on
// the runtime's blocking pool and may be called from several sessions at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvera {

namespace platform {
class Runtime;
class Clock;
}  // namespace platform

struct TicketRequest {
  std::string web_base;  // web_base_url
  std::string token;     // account token, sent as a bearer credential
  std::string room;
  std::string visibility;
  std::string region;
  std::string role;
  std::string device;
  std::string purpose;
  bool join = false;
  bool legal_gate = false;
};

struct TranslateTicket {
  std::string ws_url;
  std::string token;
  std::string session_id;
  int64_t expires_at = 0;  // Unix seconds
  double seconds_left = 0;
  double in_factor = 0.5;
  std::string pod_id;
  std::string pod_region;
  bool room_owner = false;
  std::string room_role;
  std::string billing_payer;
  std::string billing_policy;
  std::string voice_state;
  std::optional<nlohmann::json> speaker_filter;  // an object when present
  std::optional<bool> process_capture;
  std::optional<bool> loopback_cancel;
};

// What the tickets of the "in" sessions allow the call capture. One per engine record, kept
// across its runs: the "in" session swaps the values from each ticket, the audio supervisor
// reads them when it selects the call capture.
struct CallSwitches {
  std::atomic<bool> ownVoiceCancel{false};
  std::atomic<bool> processCaptureAllowed{false};
};
using CallSwitchesPtr = std::shared_ptr<CallSwitches>;

struct TicketRefused {
  std::string code;
  std::string message;
};
struct TicketStarting {
  uint64_t eta_s = 60;
  uint64_t retry_after_s = 10;
};
struct TicketApproval {
  std::string status;
};
struct TicketFailed {
  std::string message;
};

using TicketOutcome =
    std::variant<TranslateTicket, TicketRefused, TicketStarting, TicketApproval, TicketFailed>;

// What the sessions call to obtain a ticket; shared by the sessions of a run.
using TicketRequester = std::function<std::future<TicketOutcome>(TicketRequest)>;

// The user's message for a refusal code; none for codes without one.
std::optional<std::string_view> ticket_error_text(std::string_view code);

// TOLVERA_WEB_URL's value when it is a usable http:// or https:// address (trimmed, without
// trailing "/"), else the product's own web application.
std::string web_base_url(std::optional<std::string_view> env_value);

// Pieces of the request, exposed for tests.
std::string ticket_request_url(std::string_view web_base);
std::string ticket_request_body(const TicketRequest& request);
// Unix seconds of an "expires_at" text; none when it is not in the accepted form.
std::optional<int64_t> parse_expires_at(std::string_view text);
// Maps a received answer; `now` is the current Unix time in seconds.
TicketOutcome ticket_outcome(long status, std::string_view body, int64_t now);

// Blocking: sends the request and maps the answer. `now` is read when the answer arrives.
TicketOutcome request_session_ticket_blocking(
    const TicketRequest& request, const std::function<int64_t()>& now,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The request on the runtime's blocking pool.
std::future<TicketOutcome> request_session_ticket(platform::Runtime& runtime,
                                                  platform::Clock& clock, TicketRequest request);

// Unix time in whole seconds of the clock's wall time (0 before 1970).
int64_t unix_time_s(const platform::Clock& clock);

}  // namespace tolvera
