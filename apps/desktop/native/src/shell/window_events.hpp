#pragma once
// The handler of the events of every window.

#include <string_view>

#include "platform/app_framework.hpp"

namespace tolvera {

void on_window_event(platform::App& app, std::string_view label, platform::WindowEvent& event);

}  // namespace tolvera
