#include "platform_fake/recording_app.hpp"

namespace tolvera::platform::fake {

std::expected<void, std::string> RecordingApp::emit(std::string_view event,
                                                    std::string_view payload_json) {
  if (!is_valid_event_name(event)) return std::unexpected("invalid event name");
  MutexLock lock(mutex_);
  events_.push_back({std::nullopt, std::string(event), std::string(payload_json)});
  return {};
}

std::expected<void, std::string> RecordingApp::emit_to(std::string_view label,
                                                       std::string_view event,
                                                       std::string_view payload_json) {
  if (!is_valid_event_name(event)) return std::unexpected("invalid event name");
  MutexLock lock(mutex_);
  events_.push_back({std::string(label), std::string(event), std::string(payload_json)});
  return {};
}

std::vector<EmittedEvent> RecordingApp::events() const {
  MutexLock lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> RecordingApp::events_named(std::string_view name) const {
  MutexLock lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<EmittedEvent> RecordingApp::received_by(std::string_view label) const {
  MutexLock lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (!e.label || *e.label == label) out.push_back(e);
  return out;
}

void RecordingApp::clear_events() {
  MutexLock lock(mutex_);
  events_.clear();
}

std::expected<void, std::string> RecordingApp::open_url(std::string_view url) {
  MutexLock lock(mutex_);
  if (desktop_error_) return std::unexpected(*desktop_error_);
  opened_.emplace_back(url);
  return {};
}

std::expected<void, std::string> RecordingApp::write_clipboard_text(std::string_view text) {
  MutexLock lock(mutex_);
  if (desktop_error_) return std::unexpected(*desktop_error_);
  clipboard_.emplace_back(text);
  return {};
}

std::expected<void, std::string> RecordingApp::show_notification(std::string_view title,
                                                                 std::string_view body) {
  MutexLock lock(mutex_);
  if (desktop_error_) return std::unexpected(*desktop_error_);
  notifications_.push_back({std::string(title), std::string(body)});
  return {};
}

void RecordingApp::fail_desktop(std::optional<std::string> error) {
  MutexLock lock(mutex_);
  desktop_error_ = std::move(error);
}

std::vector<std::string> RecordingApp::opened_urls() const {
  MutexLock lock(mutex_);
  return opened_;
}

std::vector<std::string> RecordingApp::clipboard_texts() const {
  MutexLock lock(mutex_);
  return clipboard_;
}

std::vector<ShownNotification> RecordingApp::notifications() const {
  MutexLock lock(mutex_);
  return notifications_;
}

}  // namespace tolvera::platform::fake
