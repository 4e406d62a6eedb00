#pragma once
// The application framework as the product sees it: the handle that Parts receive as "the
// application". This file grows with the shell; events to the pages are here first.

#include <expected>
#include <string>
#include <string_view>

namespace tolvera::platform {

// Names the framework accepts: non-empty, only letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

class App {
 public:
  virtual ~App() = default;

  // Sends `event` to every window and native listener. `payload_json` is serialised JSON
  // ("null" for no payload). Refuses an invalid name before sending anything.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string_view payload_json) = 0;
  // Sends `event` only to the windows with `label`.
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   std::string_view payload_json) = 0;
};

}  // namespace tolvera::platform
