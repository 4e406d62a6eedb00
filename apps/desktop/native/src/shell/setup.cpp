#include "shell/setup.hpp"

#include <memory>

#include "audio/app_volume.hpp"
#include "base/build_info.hpp"
#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "platform/thread.hpp"
#include "settings/store.hpp"
#include "shell/call_shortcut.hpp"
#include "shell/camera_prefs.hpp"
#include "shell/camera_producer.hpp"
#include "shell/deep_links.hpp"
#include "shell/tray.hpp"
#include "shell/tray_menu.hpp"

namespace tolvera {

std::atomic<bool> bar_hit_started{false};
std::atomic<bool> started_at_login_flag{false};

namespace {

SetupNeighbours neighbours(platform::App& app) {
  auto registered = app.try_state<SetupNeighbours>();
  return registered ? *registered : SetupNeighbours{};
}

// Started and left to run: nothing joins these threads, and a failed start is not reported.
void start_detached(std::string name, std::function<void()> body) {
  auto thread = spawn_named_thread(std::move(name), std::move(body));
  if (thread) thread->detach();
}

// Gives back a volume that an earlier run left lowered. Holds the services it uses for as
// long as it runs.
void start_duck_restore(platform::App& app) {
  std::shared_ptr<platform::Services> services = app.services_ptr();
  start_detached("vq-duck-restore", [services] {
    duck_restore_thread(services->store(), services->audio_sessions());
  });
}

// Settles the camera's preferences (those a command already changed in this run win over the
// file and are saved), registers the handle its events go through, sets the first status and,
// with a supported camera, starts the producer.
void setup_camera(platform::App& app) {
  VcamShared& shared = app.state<VcamShared>();
  Prefs loaded = vcam_prefs_load(app);
  shared.set_app_handle(&app);
  Prefs prefs;
  if (shared.prefs_touched.load()) {
    prefs = shared.prefs.with([](const Prefs& current) { return current; });
    vcam_prefs_save(shared, prefs);
  } else {
    shared.prefs.with([&](Prefs& current) { current = loaded; });
    prefs = loaded;
  }
  VcamStatus initial = vcam_initial_status(prefs, camera_system(app)->support_status());
  vcam_update_status(shared, [&](VcamStatus& status) { status = initial; });
  shared.generation.fetch_add(1);
  CameraPrefs described{prefs.enabled, std::string(vcam_source_text(prefs.source)),
                        prefs.camera_id};
  log::info("tolvera_translate_lib::vcam", "[vcam] init: {}, supported {}",
            describe_camera_prefs(described), initial.supported);
  if (initial.supported) vcam_start_producer(app);
}

void setup_call_shortcut(platform::App& app) {
  auto registered = app.register_global_shortcut(kCallShortcut);
  call_shortcut_registered.store(registered.has_value());
  if (registered) return;
  log::warn("tolvera_translate_lib::call_shortcut",
            "[phone] Ctrl+Alt+L is taken by another app ({}); the shortcut works only inside the "
            "island",
            registered.error());
  Tray& tray = app.state<Tray>();  // setup runs on the main thread, where the tray lives
  MutexLock lock(tray.mutex);
  if (tray.state) (void)tray.state->tray->set_item_accelerator(kTrayCall, "");
}

void show_tray_signed_out(platform::App& app) {
  Tray& tray = app.state<Tray>();
  MutexLock lock(tray.mutex);
  if (tray.state) tray_apply_phase(*tray.state, false, false);
}

}  // namespace

void apply_start_at_login(platform::App& app, bool enabled) {
  SetupNeighbours next = neighbours(app);
  if (!next.start_at_login) return;
  if (auto done = next.start_at_login(enabled); !done)
    log::warn(kLibTarget, "start with the computer: {}", done.error());
}

std::expected<void, std::string> app_setup(platform::App& app) {
  log::info(kLibTarget, "setup: start");
  (void)app.state<EngSlot>().get(app);
  start_duck_restore(app);
  setup_camera(app);
  SetupNeighbours next = neighbours(app);
  platform::App* handle = &app;
  if (next.bar_hit_thread && !bar_hit_started.exchange(true))
    start_detached("bar-hit", [handle, body = next.bar_hit_thread] { body(*handle); });
  if (next.dock_thread)
    start_detached("vq-dock", [handle, body = next.dock_thread] { body(*handle); });
  // The tray hands the engine its notifier as it is built.
  auto tray = next.build_tray ? next.build_tray(app) : build_tray(app);
  if (!tray) return tray;
  setup_call_shortcut(app);
  setup_deep_links(app, {std::string(kDeepLinkScheme)});
  if (next.theme_watch)
    app.services().runtime().spawn([handle, body = next.theme_watch] { body(*handle); });
  Settings settings = settings_load(app);
  if (next.place_bar_window) next.place_bar_window(app, settings);
  (void)app.hide_window("main");
  show_tray_signed_out(app);
  if (app.services().env().var("VQ_OPEN_SETTINGS") == "1")
    next.show_settings_window ? next.show_settings_window(app) : show_settings_window(app);
  // The entry follows the setting even when the file was changed behind the program's back,
  // and names the program where it lives now.
  apply_start_at_login(app, settings.autostart);
  if (settings.autostart && started_at_login_flag.load()) auto_start_task(app);
  log::info(kLibTarget, "setup: done");
  return {};
}

}  // namespace tolvera
