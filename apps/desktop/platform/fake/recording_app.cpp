#include "platform_fake/recording_app.hpp"

namespace tolvera::platform::fake {

std::expected<void, std::string> RecordingApp::emit(std::string_view event,
                                                    std::string_view payload_json) {
  if (!is_valid_event_name(event)) return std::unexpected("invalid event name");
  std::lock_guard lock(mutex_);
  events_.push_back({std::nullopt, std::string(event), std::string(payload_json)});
  return {};
}

std::expected<void, std::string> RecordingApp::emit_to(std::string_view label,
                                                       std::string_view event,
                                                       std::string_view payload_json) {
  if (!is_valid_event_name(event)) return std::unexpected("invalid event name");
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(label), std::string(event), std::string(payload_json)});
  return {};
}

std::vector<EmittedEvent> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> RecordingApp::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<EmittedEvent> RecordingApp::received_by(std::string_view label) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (!e.label || *e.label == label) out.push_back(e);
  return out;
}

void RecordingApp::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace tolvera::platform::fake
