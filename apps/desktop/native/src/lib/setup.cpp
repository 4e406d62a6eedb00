#include "lib/setup.hpp"

#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"

namespace tolvera {

std::expected<void, std::string> app_setup(platform::App& app) {
  log::info("tolvera_translate_lib", "setup: start");
  (void)app.state<EngSlot>().get(app);
  // Threads, tray, shortcut, deep links and windows join here as their subsystems land.
  if (settings_load(app).autostart) auto_start_task(app);
  log::info("tolvera_translate_lib", "setup: done");
  return {};
}

}  // namespace tolvera
