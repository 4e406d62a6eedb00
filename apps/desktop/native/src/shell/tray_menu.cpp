#include "shell/tray_menu.hpp"

#include <optional>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "engine/emit.hpp"
#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "engine/ticket.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "shell/events.hpp"
#include "shell/meeting.hpp"
#include "shell/phase.hpp"
#include "shell/run_events.hpp"
#include "shell/tray.hpp"

namespace tolvera {
namespace {

// The events site serves the share links of rooms made on the product's own web application.
constexpr std::string_view kEventsBase = "https://events.tolvera.app";
constexpr std::string_view kNotRunning = "tradução desligada: ligue para gerar o link";

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

bool is_product_web(std::string_view web) {
  if (!web.starts_with("https://")) return false;
  std::string_view host = web.substr(8);
  if (host.empty() || host.find_first_of("/:") != std::string_view::npos) return false;
  return on_product_domain(host);
}

std::shared_ptr<EngineRecord> engine_record(platform::App& app) {
  auto slot = app.try_state<EngSlot>();
  return slot ? slot->get(app) : nullptr;
}

bool window_exists(platform::App& app, std::string_view label) {
  for (const auto& existing : app.window_labels())
    if (existing == label) return true;
  return false;
}

TrayTexts texts_in_force(platform::App& app) {
  if (auto tray = app.try_state<Tray>()) {
    MutexLock lock(tray->mutex);
    if (tray->state) return tray_texts_current(*tray->state);
  }
  return default_tray_texts(os_ui_language(app));
}

void confirm_sign_out(platform::App& app) {
  auto tray = app.try_state<Tray>();
  if (!tray || !tray->host) return;
  const TrayTexts texts = texts_in_force(app);
  tray->host->confirm({texts.signOutTitle, texts.signOutMessage, texts.signOutOk, texts.cancel},
                      [&app](bool confirmed) {
                        if (confirmed) sign_out_confirmed(app);
                      });
}

void copy_link_entry(platform::App& app) {
  auto link = room_share_link(app);
  if (link)
    (void)emit_text_event_alt(app, "vq://toast", "link-copied");
  else
    (void)emit_log_event(app, link.error());
}

}  // namespace

void on_tray_menu(platform::App& app, std::string_view id) {
  if (id == "toggle") {
    app.services().runtime().spawn_blocking([&app] { toggle_translation_task(app); });
  } else if (id == "show") {
    show_main_window(app);
  } else if (id == "settings") {
    open_settings_surface(app);
  } else if (id == "login") {
    show_login_window(app);
  } else if (id == "create-room" || id == "join-room") {
    show_main_window(app);
    (void)emit_event(app, id == "create-room" ? "vq://create-room" : "vq://join-room");
  } else if (id == "call") {
    open_phone_panel(app);
  } else if (id == "sign-out") {
    confirm_sign_out(app);
  } else if (id == "copy-link") {
    copy_link_entry(app);
  } else if (id == "quit") {
    log::info(kLibTarget, "exit: the tray's Quit was chosen");
    quitting_flag.store(true);
    app.exit(0);
  }
}

void on_tray_icon_click(platform::App& app, const platform::TrayClick& click) {
  if (click.kind == platform::TrayClickKind::Click && click.button == platform::TrayButton::Left &&
      click.state == platform::TrayButtonState::Released)
    show_main_window(app);
}

void open_settings_surface(platform::App& app) {
  if (signed_in_flag.load() && window_exists(app, "main")) {
    show_main_window(app);
    (void)emit_event(app, "vq://settings-panel");
    return;
  }
  show_settings_window(app);
}

void show_settings_window(platform::App& app) {
  if (!window_exists(app, "settings")) return;
  (void)emit_event(app, "vq://settings-shown");
  (void)app.show_window("settings");
  (void)app.focus_window("settings");
}

void open_phone_panel(platform::App& app) {
  show_main_window(app);
  if (signed_in_flag.load()) (void)emit_event_to(app, "main", "vq://phone-open");
}

std::string room_share_url(std::optional<std::string_view> events_env, std::string_view web_base,
                           std::string_view room) {
  std::string_view base;
  if (events_env && trim(*events_env).starts_with("http")) {
    base = strip_trailing_slashes(trim(*events_env));
  } else {
    const std::string_view web = strip_trailing_slashes(trim(web_base));
    base = web.empty() || is_product_web(web) ? kEventsBase : web;
  }
  return fmt::format("{}/s/{}", strip_trailing_slashes(base), room);
}

std::string current_room_id(EngineRecord& record) {
  MutexLock lock(record.engineMutex);
  if (!record.run) return {};
  if (!record.run->sessionId.empty()) return record.run->sessionId;
  return record.run->roomJoin ? record.run->roomJoin->room : std::string();
}

std::expected<std::string, std::string> room_share_link(platform::App& app) {
  auto record = engine_record(app);
  const std::string room = record ? current_room_id(*record) : std::string();
  if (room.empty()) return std::unexpected(std::string(kNotRunning));
  const platform::Environment& env = app.services().env();
  const std::optional<std::string> events = env.var("TOLVERA_EVENTS_URL");
  const std::optional<std::string> web = env.var("TOLVERA_WEB_URL");
  std::string link = room_share_url(events, web_base_url(web), room);
  if (auto written = app.write_clipboard_text(link); !written)
    return std::unexpected(written.error());
  return link;
}

void toggle_translation_task(platform::App& app) {
  auto record = engine_record(app);
  if (!record) return;
  if (engine_is_running(*record)) return engine_stop_now(*record);
  auto started = start_translation_pipeline(app, std::nullopt);
  if (started) return;
  log::warn(kLibTarget, "start failed: {}", started.error().text);
  (void)emit_log_event(app, fmt::format("não foi possível ligar: {}", started.error().text));
  (void)app.run_on_main_thread([&app] { show_main_window(app); });
}

void sign_out_confirmed(platform::App& app) {
  // The signed-in windows go at once; the sign-in window follows once the pages have signed
  // out, and a run's stop can take seconds.
  (void)app.hide_window("main");
  (void)app.hide_window("settings");
  if (auto record = engine_record(app); record && engine_is_running(*record))
    engine_stop_now(*record);
  (void)emit_event_to(app, "login", "vq://sign-out");
}

}  // namespace tolvera
