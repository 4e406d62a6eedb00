// The Linux bundle.
#include "platform/services.hpp"

#include <nlohmann/json.hpp>

#include "audio_pulse.hpp"
#include "platform/audio.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/desktop.hpp"
#include "platform/env.hpp"
#include "platform/kv_store.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"
#include "platform/runtime.hpp"

namespace tolvera::platform {
namespace {

// Reads the process environment at every call: nothing is cached, so a variable set by the
// user's session after start-up is seen as the system would see it.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> var(std::string_view name) const override { return env_var(name); }
  std::string ui_language() const override { return os_ui_language(); }
  std::optional<std::filesystem::path> config_dir() const override {
    return platform::config_dir();
  }
  std::optional<std::filesystem::path> data_dir() const override { return platform::data_dir(); }
};

}  // namespace

std::shared_ptr<Services> linux_services() {
  auto env = std::make_shared<ProcessEnvironment>();
  auto store = file_store_folder(env->config_dir());
  auto protection = folder_protection(store);
  return std::make_shared<Services>(ServiceParts{
      .audio = make_pulse_audio_host(),
      .audio_sessions = make_pulse_audio_sessions(),
      .credentials = make_secret_service_store(),
      .store = std::move(store),
      .protection = std::move(protection),
      .env = std::move(env),
      .clock = make_system_clock(),
      .runtime = std::make_shared<Runtime>(),
  });
}

}  // namespace tolvera::platform
