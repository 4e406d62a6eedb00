#pragma once
// What the parts of a run tell the engine event task: the session states the pages show as
// "vq://session", server messages, log lines, alerts and the rest, sent over one unbounded
// channel whose only receiver is the event task.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/rt/unbounded.hpp"

namespace tolvera {

// A JSON value passed along without copying; none stands for null. Boxed so the widely
// included event types do not pull in the JSON library.
using JsonPtr = std::shared_ptr<const nlohmann::json>;

enum class SessionState : uint8_t {
  Idle = 0,
  Connecting = 1,
  Ready = 2,
  Reconnecting = 3,
  Closed = 4,
  Error = 5,
};

// "idle", "connecting", "ready", "reconnecting", "closed", "error".
std::string_view session_state_name(SessionState state);

// One session's status, as "vq://session" carries it (members in this order).
struct SessionEvent {
  std::string direction;  // "out", "in" or "room"
  SessionState state = SessionState::Idle;
  std::string detail;
  std::string src;
  std::string dst;
  std::string voice;
  JsonPtr server;
  JsonPtr engines;
  std::string stage;
};

SessionEvent session_status(std::string direction, SessionState state, std::string detail);
SessionEvent session_event_new(std::string direction, SessionState state);

// The compact JSON object of "vq://session" (written through its field list in event.cpp).
std::string write_session_event(const SessionEvent& event);

struct EngineEvent {
  struct Session {
    SessionEvent event;
  };
  // One message from a translation server, forwarded to the pages unchanged.
  struct ServerEvent {
    std::string direction;
    JsonPtr message;
  };
  struct Log {
    std::string line;
  };
  struct Alert {
    std::optional<std::string> text;
  };
  struct StateChanged {};
  struct Ptt {
    uint32_t releaseMs = 0;
    bool active = false;
  };
  // A server ended a session with an error code.
  struct ServerClosed {
    std::string direction;
    std::string code;
    std::string message;
  };
  struct MicReopened {
    std::string device;
  };

  std::variant<Session, ServerEvent, Log, Alert, StateChanged, Ptt, ServerClosed, MicReopened>
      value;
};

// A server message as "vq://event" carries it: {"direction", "event"}, null for none.
std::string write_server_event(const EngineEvent::ServerEvent& event);

using EngineEventSender = rt::UnboundedSender<EngineEvent>;
using EngineEventReceiver = rt::UnboundedReceiver<EngineEvent>;

inline std::pair<EngineEventSender, EngineEventReceiver> engine_event_channel() {
  return rt::unbounded_channel<EngineEvent>();
}

}  // namespace tolvera
