#include "shell/phase.hpp"

#include "engine/record.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"
#include "shell/tray.hpp"

namespace tolvera {

std::atomic<bool> signed_in_flag{false};

namespace {

constexpr std::string_view kLinkPrefix = "tolvera://";

bool phase_is(platform::App& app, std::string_view wanted) {
  Phase& phase = app.state<Phase>();
  MutexLock lock(phase.mutex);
  return phase.value == wanted;
}

bool window_exists(platform::App& app, std::string_view label) {
  for (const auto& have : app.window_labels())
    if (have == label) return true;
  return false;
}

// Brings the window forward; each step is tried even when one before it failed.
void raise(platform::App& app, std::string_view label, bool centre) {
  if (!window_exists(app, label)) return;
  if (centre) (void)app.center_window(label);
  (void)app.show_window(label);
  (void)app.focus_window(label);  // unminimizes as it focuses
}

bool engine_running(platform::App& app) {
  auto record = app.state<EngSlot>().existing();
  return record && engine_is_running(*record);
}

}  // namespace

void show_login_window(platform::App& app) {
  raise(app, "login", true);
}

void show_main_window(platform::App& app) {
  if (signed_in_flag.load()) {
    raise(app, "main", false);
    return;
  }
  (void)app.hide_window("main");
  show_login_window(app);
}

void focus_app(platform::App& app) {
  if (phase_is(app, "ready")) {
    show_main_window(app);
  } else {
    show_login_window(app);
  }
}

void set_app_phase(platform::App& app, std::string phase) {
  bool ready = phase == "ready";
  bool signed_in = ready || phase == "onboarding";
  {
    Phase& state = app.state<Phase>();
    MutexLock lock(state.mutex);
    state.value = phase;
  }
  signed_in_flag.store(ready);
  tray_phase_update(app, ready, signed_in, engine_running(app));
  if (ready) {
    (void)app.hide_window("login");
    if (!settings_load(app).startMinimized) show_main_window(app);
    return;
  }
  if (phase != "login" && phase != "onboarding") return;
  if (auto record = app.state<EngSlot>().existing(); record && engine_is_running(*record))
    engine_stop_now(*record);
  (void)app.hide_window("main");
  (void)app.hide_window("settings");
  platform::LogicalSize size =
      phase == "login" ? platform::LogicalSize{420, 560} : platform::LogicalSize{600, 720};
  (void)app.set_window_size("login", size);
  show_login_window(app);
}

void on_second_instance(platform::App& app, std::vector<std::string> args, std::string) {
  // Only the count: arguments may carry sign-in links.
  log::info("tolvera_translate_lib", "second start with {} argument(s)",
            args.empty() ? 0 : args.size() - 1);
  // The facility takes a lone link itself: it queues it and brings the application forward.
  bool facility = app.deep_link_handle_args(args);
  std::vector<std::string> links;
  for (size_t i = 0; i < args.size(); ++i)
    if (i > 0 && args[i].starts_with(kLinkPrefix)) links.push_back(args[i]);
  bool any_link = !links.empty() || (!args.empty() && args.front().starts_with(kLinkPrefix));
  if (!any_link) return focus_app(app);
  if (!facility || args.size() == 2) return;
  // Among other arguments the facility would drop the link: hand each over as a lone one,
  // and bring the application forward as a start without links would.
  for (const auto& link : links) (void)app.deep_link_handle_args({args.front(), link});
  focus_app(app);
}

}  // namespace tolvera
