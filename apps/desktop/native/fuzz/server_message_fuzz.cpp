// Arbitrary bytes as a translation server's text message: whatever the reader accepts is
// copied and written to the page as the session does, within the stack of a worker thread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/event.hpp"
#include "engine/server_message.hpp"
#include "engine/session/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvera;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = read_server_message(text);
  if (!message) return 0;
  const ServerMessage fields = read_server_fields(*message);
  (void)server_error_of(fields);
  (void)server_latest_key("out", fields);
  const auto copy = std::make_shared<const nlohmann::json>(*message);
  if (*copy != *message) std::abort();
  const std::string page = write_server_event(EngineEvent::ServerEvent{"out", copy});
  if (page.empty()) std::abort();
  return 0;
}
