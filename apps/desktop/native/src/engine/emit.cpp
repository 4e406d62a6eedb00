#include "engine/emit.hpp"

#include <nlohmann/json.hpp>

#include "base/json/write.hpp"

namespace tolvera {

EmitResult emit_raw_event(platform::App& app, std::string_view event,
                          std::string_view payload_json) {
  if (!platform::is_valid_event_name(event)) {
    return std::unexpected(std::string("invalid event name"));
  }
  return app.emit(event, payload_json);
}

EmitResult emit_latest_event(platform::App& app, std::string_view event, std::string_view key,
                             std::string_view payload_json) {
  if (!platform::is_valid_event_name(event)) {
    return std::unexpected(std::string("invalid event name"));
  }
  return app.emit_latest(event, key, payload_json);
}

EmitResult emit_json_event(platform::App& app, std::string_view event,
                           const nlohmann::json& value) {
  if (!platform::is_valid_event_name(event)) return emit_raw_event(app, event, "null");
  return emit_raw_event(app, event,
                        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

EmitResult emit_text_event(platform::App& app, std::string_view event, std::string_view text) {
  std::string payload;
  json_write_string(payload, text);
  return emit_raw_event(app, event, payload);
}

EmitResult emit_log_event(platform::App& app, std::string_view line) {
  return emit_text_event(app, "vq://log", line);
}

std::string write_optional_text_payload(const std::optional<std::string>& text) {
  if (!text) return "null";
  std::string payload;
  json_write_string(payload, *text);
  return payload;
}

}  // namespace tolvera
