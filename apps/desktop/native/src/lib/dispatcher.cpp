#include "lib/dispatcher.hpp"

namespace tolvera {

void invoke_dispatcher(platform::App&, platform::CommandInvocation invocation,
                       platform::CommandResponder respond) {
  // Commands join as their subsystems land.
  respond(std::unexpected("command " + invocation.command + " not found"));
}

}  // namespace tolvera
