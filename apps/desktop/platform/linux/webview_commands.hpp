#pragma once
// The framework's own commands a page may use on its window ("plugin:window|...",
// "plugin:opener|open_url"), one table entry each. Main thread only.

#include <gtk/gtk.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/app_context.hpp"
#include "platform/app_events.hpp"
#include "webview_host.hpp"

namespace tolvera::platform::linux_backend {

// Runs `call` for the window `window` of `host`; an error names a command that is not there.
std::expected<CommandReply, std::string> run_framework_command(WindowHost& host, GtkWindow* window,
                                                               const AppContext& context,
                                                               const CommandInvocation& call);

}  // namespace tolvera::platform::linux_backend
