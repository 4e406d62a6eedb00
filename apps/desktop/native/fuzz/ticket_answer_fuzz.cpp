// Arbitrary bytes as the web application's answer to a ticket request, under each status the
// reader tells apart: every answer maps to one outcome, and a ticket's speaker filter is
// written to the page as the session does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/event.hpp"
#include "engine/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvera;
  static constexpr long kStatuses[] = {200, 201, 400, 401, 402, 403, 404, 409, 410, 500, 503};
  if (size == 0) return 0;
  const long status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  TicketOutcome outcome = ticket_outcome(status, body, 1'700'000'000);
  if (auto* failed = std::get_if<TicketFailed>(&outcome); failed && failed->message.empty())
    std::abort();
  auto* ticket = std::get_if<TranslateTicket>(&outcome);
  if (!ticket) return 0;
  if (ticket->ws_url.empty() || ticket->token.empty() || ticket->session_id.empty()) std::abort();
  if (ticket->speaker_filter) {
    nlohmann::json event = {{"type", "ticket"}, {"speaker_filter", *ticket->speaker_filter}};
    (void)write_server_event(
        EngineEvent::ServerEvent{"out", std::make_shared<const nlohmann::json>(std::move(event))});
  }
  return 0;
}
