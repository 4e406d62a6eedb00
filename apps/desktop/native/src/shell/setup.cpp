#include "shell/setup.hpp"

#include <memory>

#include "audio/app_volume.hpp"
#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "platform/thread.hpp"
#include "settings/store.hpp"

namespace tolvera {
namespace {

// Gives back a volume that an earlier run left lowered. Not joined: it ends on its own, and
// holds the services it uses for as long as it runs.
void start_duck_restore(platform::App& app) {
  std::shared_ptr<platform::Services> services = app.services_ptr();
  auto thread = spawn_named_thread("vq-duck-restore", [services] {
    duck_restore_thread(services->store(), services->audio_sessions());
  });
  if (thread) thread->detach();
}

}  // namespace

std::expected<void, std::string> app_setup(platform::App& app) {
  log::info("tolvera_translate_lib", "setup: start");
  (void)app.state<EngSlot>().get(app);
  start_duck_restore(app);
  // Threads, tray, shortcut, deep links and windows join here as their subsystems land.
  if (settings_load(app).autostart) auto_start_task(app);
  log::info("tolvera_translate_lib", "setup: done");
  return {};
}

}  // namespace tolvera
