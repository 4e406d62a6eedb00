#include "lib/setup.hpp"

#include "engine/record.hpp"
#include "platform/log.hpp"

namespace tolvera {

std::expected<void, std::string> app_setup(platform::App& app) {
  log::info("tolvera_translate_lib", "setup: start");
  // The engine record is created by its first lookup.
  (void)app.state<EngSlot>();
  // Threads, tray, shortcut, deep links and windows join here as their subsystems land.
  log::info("tolvera_translate_lib", "setup: done");
  return {};
}

}  // namespace tolvera
