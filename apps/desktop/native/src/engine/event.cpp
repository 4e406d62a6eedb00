#include "engine/event.hpp"

#include <nlohmann/json.hpp>

#include "base/json/record.hpp"

namespace tolvera {

// The field lists. Declared here, not in the header: a `json` namespace there would clash
// with the `using nlohmann::json` of files that include it.
const json::Record<SessionEvent>& json_record(std::type_identity<SessionEvent>);
const json::Record<EngineEvent::ServerEvent>& json_record(
    std::type_identity<EngineEvent::ServerEvent>);

std::string_view session_state_name(SessionState state) {
  switch (state) {
    case SessionState::Idle:
      return "idle";
    case SessionState::Connecting:
      return "connecting";
    case SessionState::Ready:
      return "ready";
    case SessionState::Reconnecting:
      return "reconnecting";
    case SessionState::Closed:
      return "closed";
    case SessionState::Error:
      return "error";
  }
  return "error";
}

SessionEvent session_status(std::string direction, SessionState state, std::string detail) {
  SessionEvent event;
  event.direction = std::move(direction);
  event.state = state;
  event.detail = std::move(detail);
  return event;
}

SessionEvent session_event_new(std::string direction, SessionState state) {
  return session_status(std::move(direction), state, {});
}

const json::Record<SessionEvent>& json_record(std::type_identity<SessionEvent>) {
  using E = SessionEvent;
  using json::field;
  static const json::Record<E> record{
      "SessionEvent",
      field("direction", &E::direction),
      field("state", &E::state, json::named<SessionState, session_state_name>()),
      field("detail", &E::detail),
      field("src", &E::src),
      field("dst", &E::dst),
      field("voice", &E::voice),
      field("server", &E::server),
      field("engines", &E::engines),
      field("stage", &E::stage),
  };
  return record;
}

const json::Record<EngineEvent::ServerEvent>& json_record(
    std::type_identity<EngineEvent::ServerEvent>) {
  using E = EngineEvent::ServerEvent;
  using json::field;
  static const json::Record<E> record{
      "ServerEvent",
      field("direction", &E::direction),
      field("event", &E::message),
  };
  return record;
}

std::string write_session_event(const SessionEvent& event) {
  return json::record_text(event);
}

std::string write_server_event(const EngineEvent::ServerEvent& event) {
  return json::record_text(event);
}

}  // namespace tolvera
