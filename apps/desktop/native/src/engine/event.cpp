#include "engine/event.hpp"

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace tolvera {

namespace {

void field_json(std::string& out, bool& any, std::string_view key, const JsonPtr& value) {
  json_field_raw(out, any, key,
                 value ? value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                       : std::string("null"));
}

}  // namespace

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

std::string write_session_event(const SessionEvent& event) {
  std::string out = "{";
  bool any = false;
  json_field_text(out, any, "direction", event.direction);
  json_field_text(out, any, "state", session_state_name(event.state));
  json_field_text(out, any, "detail", event.detail);
  json_field_text(out, any, "src", event.src);
  json_field_text(out, any, "dst", event.dst);
  json_field_text(out, any, "voice", event.voice);
  field_json(out, any, "server", event.server);
  field_json(out, any, "engines", event.engines);
  json_field_text(out, any, "stage", event.stage);
  out += '}';
  return out;
}

}  // namespace tolvera
