#pragma once
// An application handle without windows that records every event it is asked to send.

#include <optional>
#include <string>
#include <vector>

#include "platform/app_framework.hpp"
#include "platform/sync.hpp"

namespace tolvera::platform::fake {

struct EmittedEvent {
  std::optional<std::string> label;  // none: every window
  std::string name;
  std::string payload_json;
};

struct ShownNotification {
  std::string title;
  std::string body;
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

  // The desktop facilities record what they were asked and succeed, or answer `error` while
  // one is set.
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> write_clipboard_text(std::string_view text) override;
  std::expected<void, std::string> show_notification(std::string_view title,
                                                     std::string_view body) override;
  void fail_desktop(std::optional<std::string> error);
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> clipboard_texts() const;
  std::vector<ShownNotification> notifications() const;

 private:
  mutable Mutex mutex_;
  std::vector<EmittedEvent> events_ TOLVERA_GUARDED_BY(mutex_);
  std::optional<std::string> desktop_error_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<std::string> opened_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<std::string> clipboard_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<ShownNotification> notifications_ TOLVERA_GUARDED_BY(mutex_);
};

}  // namespace tolvera::platform::fake
