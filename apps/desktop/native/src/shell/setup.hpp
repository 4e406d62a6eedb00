#pragma once
// The one-time set-up on the main thread when the event loop is ready.

#include <expected>
#include <string>

#include "platform/app_framework.hpp"

namespace tolvera {

std::expected<void, std::string> app_setup(platform::App& app);

}  // namespace tolvera
