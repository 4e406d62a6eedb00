#pragma once
// The run's control queue to the room session: JSON messages to send as they are, and the
// room language changes. Any thread sends; the room session's loop is the only receiver.

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "base/rt/unbounded.hpp"
#include "engine/event.hpp"

namespace tolvera {

struct SessionControl {
  struct Json {
    JsonPtr value;  // sent as one compact text message; none sends null
  };
  struct Hears {
    std::string lang;
  };
  struct Speaks {
    std::string lang;
  };
  std::variant<Json, Hears, Speaks> value;
};

using SessionControlSender = rt::UnboundedSender<SessionControl>;
using SessionControlReceiver = rt::UnboundedReceiver<SessionControl>;

inline std::pair<SessionControlSender, SessionControlReceiver> session_control_channel() {
  return rt::unbounded_channel<SessionControl>();
}

// Queues the message without waiting; the message comes back when the receiving loop has
// ended.
std::expected<void, SessionControl> session_send_control(const SessionControlSender& sender,
                                                         SessionControl message);

}  // namespace tolvera
