#include "shell/events.hpp"

#include <nlohmann/json.hpp>

namespace tolvera {
namespace {

std::unexpected<std::string> refused(std::string_view event) {
  return std::unexpected("invalid event name: " + std::string(event));
}

}  // namespace

std::expected<void, std::string> emit_event(platform::App& app, std::string_view event) {
  if (!platform::is_valid_event_name(event)) return refused(event);
  return app.emit(event, "null");
}

std::expected<void, std::string> emit_event_to(platform::App& app, std::string_view label,
                                               std::string_view event) {
  if (!platform::is_valid_event_name(event)) return refused(event);
  return app.emit_to(label, event, "null");
}

std::expected<void, std::string> emit_text_event_alt(platform::App& app, std::string_view event,
                                                     std::string_view text) {
  if (!platform::is_valid_event_name(event)) return refused(event);
  std::string payload;
  try {
    payload = nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("payload cannot be serialised: ") + e.what());
  }
  return app.emit(event, payload);
}

}  // namespace tolvera
