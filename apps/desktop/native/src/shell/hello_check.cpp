#include "shell/hello_check.hpp"

#include <memory>
#include <optional>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "engine/identity.hpp"
#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "engine/runtime_override.hpp"
#include "engine/start.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "settings/languages.hpp"
#include "settings/store.hpp"

namespace tolvera {

std::atomic<uint64_t> hello_check_generation{0};

namespace {

bool engine_running(platform::App& app) {
  auto record = app.state<EngSlot>().existing();
  return record && engine_is_running(*record);
}

void restart(platform::App& app) {
  auto started = start_translation_pipeline(app, std::nullopt);
  if (!started)
    log::warn(kLibTarget, "reconexão depois da troca de idiomas/voz falhou: {}",
              started.error().text);
}

}  // namespace

void register_hello_check_state(platform::AppBuilder& builder) {
  builder.manage(std::make_shared<HelloCheckTimer>());
}

void schedule_hello_check(platform::App& app) {
  if (!engine_running(app)) return;
  uint64_t generation = hello_check_generation.fetch_add(1) + 1;
  auto timer = app.try_state<HelloCheckTimer>();
  if (!timer) return;
  platform::Runtime& runtime = app.services().runtime();
  platform::App* handle = &app;  // lives to the end of the process
  MutexLock lock(timer->mutex);
  if (timer->armed) runtime.timers().cancel(*timer->armed);
  timer->armed = runtime.timers().after(kHelloCheckDelay, [handle, &runtime, generation] {
    // Settings, the engine's locks and its stop wait: the blocking pool.
    runtime.spawn_blocking([handle, generation] { hello_check(*handle, generation); });
  });
}

void hello_check(platform::App& app, uint64_t generation) {
  if (hello_check_generation.load() != generation) return;
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  RuntimeOverride over = app.state<Runtime>().copy();
  const platform::Environment& env = app.services().env();
  const bool forced = env.var("VQ_FORCE_ENV").has_value();
  Settings effective = settings_apply_runtime(settings_load(app), over, forced);
  if (!engine_is_running(*record) || trim(effective.voiceMode) == "original") return;
  bool differs = record->fingerprint.with([&](const std::string& recorded) {
    return !recorded.empty() && recorded != session_fingerprint(env, effective);
  });
  if (!differs) return;
  log::info(kLibTarget, "idiomas/voz mudaram com a tradução ligada ({} -> {}): reconectando",
            lang_or_os_default(env, effective.myLang), default_other_lang(env, effective));
  engine_stop_now(*record);
  platform::Runtime& runtime = app.services().runtime();
  platform::App* handle = &app;
  runtime.timers().after(kRestartPause, [handle, &runtime] {
    runtime.spawn_blocking([handle] { restart(*handle); });
  });
}

}  // namespace tolvera
