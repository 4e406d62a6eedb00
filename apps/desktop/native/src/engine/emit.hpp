#pragma once
// How every engine event leaves the process: a checked name and a compact JSON payload,
// handed to the framework for all windows. Callers in the engine drop the error, so a
// closed or missing window never stops anything. Any thread.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_framework.hpp"

namespace tolvera {

using EmitResult = std::expected<void, std::string>;

// `payload_json` is already compact JSON text.
EmitResult emit_raw_event(platform::App& app, std::string_view event,
                          std::string_view payload_json);
// For an event of which only the newest with the same `key` matters (a partial sentence): a
// window swamped by them gets the latest of each frame.
EmitResult emit_latest_event(platform::App& app, std::string_view event, std::string_view key,
                             std::string_view payload_json);
EmitResult emit_json_event(platform::App& app, std::string_view event, const nlohmann::json& value);
EmitResult emit_text_event(platform::App& app, std::string_view event, std::string_view text);
// "vq://log" with the line as a JSON string.
EmitResult emit_log_event(platform::App& app, std::string_view line);

// null when absent, else the text as a JSON string.
std::string write_optional_text_payload(const std::optional<std::string>& text);

}  // namespace tolvera
