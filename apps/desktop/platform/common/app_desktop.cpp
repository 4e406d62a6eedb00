// What a handle without desktop facilities answers.
#include "platform/app_handle.hpp"

namespace tolvera::platform {

std::expected<void, std::string> App::open_url(std::string_view) {
  return std::unexpected(std::string("no url opener"));
}
std::expected<void, std::string> App::write_clipboard_text(std::string_view) {
  return std::unexpected(std::string("no clipboard"));
}
std::expected<void, std::string> App::show_notification(std::string_view, std::string_view) {
  return std::unexpected(std::string("no notifications"));
}

}  // namespace tolvera::platform
