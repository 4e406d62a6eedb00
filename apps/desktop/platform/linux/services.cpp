// The Linux bundle.
#include "platform/services.hpp"

#include <nlohmann/json.hpp>

#include "audio_pulse.hpp"
#include "platform/audio.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/input_hook.hpp"
#include "platform/kv_store.hpp"
#include "platform/linux/backends.hpp"
#include "platform/processes.hpp"
#include "platform/protect.hpp"
#include "platform/runtime.hpp"
#include "platform/tray.hpp"

namespace tolvera::platform {

std::shared_ptr<Services> linux_services(std::shared_ptr<Environment> env) {
  auto store = file_store_folder(env->config_dir());
  auto protection = folder_protection(store);
  auto input_hook = linux_input_hook(*env);
  return std::make_shared<Services>(ServiceParts{
      .audio = make_pulse_audio_host(),
      .audio_sessions = make_pulse_audio_sessions(),
      .credentials = make_secret_service_store(),
      .store = std::move(store),
      .protection = std::move(protection),
      .env = std::move(env),
      .clock = make_system_clock(),
      .processes = make_linux_processes(),
      .runtime = std::make_shared<Runtime>(),
      .input_hook = std::move(input_hook),
      .tray = make_status_notifier_tray(),
  });
}

}  // namespace tolvera::platform
