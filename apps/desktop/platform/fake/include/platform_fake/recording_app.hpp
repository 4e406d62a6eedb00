#pragma once
// An application handle without windows that records every event it is asked to send.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_framework.hpp"

namespace tolvera::platform::fake {

struct EmittedEvent {
  std::optional<std::string> label;  // none: every window
  std::string name;
  std::string payload_json;
};

class RecordingApp : public App {
 public:
  RecordingApp() = default;
  explicit RecordingApp(std::shared_ptr<Services> services) : App(std::move(services)) {}

  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string_view payload_json) override;

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  // What a window labelled `label` would receive: events to all windows and to its label.
  std::vector<EmittedEvent> received_by(std::string_view label) const;
  void clear_events();

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

}  // namespace tolvera::platform::fake
