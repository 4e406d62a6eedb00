#pragma once
// Events to the pages without a payload or with a text payload. Callable from any thread;
// callers drop the error.

#include <expected>
#include <string>
#include <string_view>

#include "platform/app_framework.hpp"

namespace tolvera {

// To every window, payload null.
std::expected<void, std::string> emit_event(platform::App& app, std::string_view event);

// To the windows labelled `label` only, payload null.
std::expected<void, std::string> emit_event_to(platform::App& app, std::string_view label,
                                               std::string_view event);

// To every window, with `text` as a JSON string.
std::expected<void, std::string> emit_text_event_alt(platform::App& app, std::string_view event,
                                                     std::string_view text);

}  // namespace tolvera
