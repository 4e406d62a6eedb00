#pragma once
// Exit rules: the application lives in the tray and ends only through a quit path.

#include <atomic>

#include "platform/app_framework.hpp"

namespace tolvera {

// Set by the quit paths before they ask the framework to exit; never cleared.
extern std::atomic<bool> quitting_flag;

// Run-event callback of the event loop: an exit request passes when it carries a code or
// the user is quitting, and is prevented otherwise.
void on_run_event(platform::App& app, platform::RunEvent& event);

}  // namespace tolvera
