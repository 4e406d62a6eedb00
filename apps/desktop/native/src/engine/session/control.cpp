#include "engine/session/control.hpp"

namespace tolvera {

std::expected<void, SessionControl> session_send_control(const SessionControlSender& sender,
                                                         SessionControl message) {
  if (auto back = sender.try_send(std::move(message))) return std::unexpected(std::move(*back));
  return {};
}

}  // namespace tolvera
