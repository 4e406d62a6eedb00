// Arbitrary bytes as a later start's message to the running instance: decoding never
// over-reads or allocates past the bound, and a message it accepts is exactly what the
// encoder writes for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvera::platform::linux_backend;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_instance_message(bytes);
  if (!decoded || !*decoded) return 0;
  if (encode_instance_message(**decoded) != bytes) std::abort();
  // Every shorter cut of a whole message is still waiting for more.
  for (size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 16) {
    auto partial = decode_instance_message(bytes.substr(0, cut));
    if (!partial || partial->has_value()) std::abort();
  }
  return 0;
}
