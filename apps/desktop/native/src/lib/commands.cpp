#include "lib/commands.hpp"

#include <nlohmann/json.hpp>

#include "lib/dispatcher.hpp"
#include "lib/runtime.hpp"

namespace tolvera {

CommandRecordReader command_record_reader(std::string_view) {
  return nullptr;
}

CommandBodies builtin_command_bodies() {
  return {};
}

void invoke_dispatcher(platform::App& app, platform::CommandInvocation invocation,
                       platform::CommandResponder respond) {
  static const Dispatcher dispatcher(
      DispatchExecutors{[](std::function<void()> task) { rt::spawn(std::move(task)); },
                        [](std::function<void()> work) { rt::spawn_blocking(std::move(work)); }},
      builtin_command_bodies());
  std::string name = invocation.command;
  if (!dispatcher.dispatch(app, std::move(invocation), respond))
    respond(std::unexpected("Command " + name + " not found"));
}

}  // namespace tolvera
