#include "shell/tray.hpp"

#include <utility>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "engine/record.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "shell/tray_menu.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::tray";
constexpr std::string_view kProductWord = "Tolvera";
constexpr size_t kRoomNameLimit = 80;  // Unicode scalar values
constexpr auto kThemeCheckEvery = std::chrono::seconds(4);

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The first `limit` scalar values of a UTF-8 text.
std::string first_scalars(std::string_view text, size_t limit) {
  size_t count = 0, at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (count++ == limit) break;
  }
  return std::string(text.substr(0, at));
}

// Runs `job` on the main thread with the Tray lock held, when the tray is built.
template <class Job>
bool post_tray_job(platform::App& app, Job job) {
  auto queued = app.run_on_main_thread([&app, job = std::move(job)]() mutable {
    auto tray = app.try_state<Tray>();
    if (!tray) return;
    MutexLock lock(tray->mutex);
    if (tray->state) job(*tray->state);
  });
  return queued.has_value();
}

void ignore(const std::expected<void, std::string>& result, std::string_view what) {
  if (!result) log::debug(kLogTarget, "{} failed: {}", what, result.error());
}

}  // namespace

TrayState::TrayState(std::shared_ptr<platform::TrayHost> tray_host,
                     std::shared_ptr<platform::TrayIcon> icon, platform::App& application,
                     TrayTexts texts, bool light_theme)
    : host(std::move(tray_host)),
      tray(std::move(icon)),
      app(application),
      texts_in_force(std::in_place, std::move(texts)) {
  icon_look.lock()->light_theme = light_theme;
}

std::string tooltip_with_version(std::string_view text) {
  const size_t at = text.find(kProductWord);
  if (at == std::string_view::npos) return fmt::format("Tolvera {} — {}", kAppVersion, text);
  return fmt::format("{}Tolvera {}{}", text.substr(0, at), kAppVersion,
                     text.substr(at + kProductWord.size()));
}

TrayTexts tray_texts_current(TrayState& state) {
  return *state.texts_in_force.lock();
}

std::string os_ui_language(platform::App& app) {
  return app.services().env().ui_language();
}

platform::TrayImage render_tray_icon(platform::App& app, platform::TrayHost& host, TrayTone tone) {
  double scale = 1.0;
  if (auto island = app.window_scale_factor("main")) {
    scale = *island;
  } else if (auto primary = app.primary_monitor(); primary && *primary) {
    scale = (*primary)->scale_factor;
  }
  const bool light = host.light_theme();
  platform::TrayImage image = draw_tray_icon(tone, light, tray_icon_size(scale));
  // Panels draw their icons at 16 to 48 pixels whatever the island's scale: each finds its own.
  for (uint32_t size : {16u, 22u, 24u, 32u, 48u})
    if (size != image.width) image.sizes.push_back(draw_tray_icon(tone, light, size));
  return image;
}

void tray_apply_icon(TrayState& state, TrayTone tone) {
  const bool light = state.host->light_theme();
  *state.icon_look.lock() = TrayIconLook{tone, light};
  ignore(state.tray->set_icon(render_tray_icon(state.app, *state.host, tone)), "tray icon");
}

void tray_refresh(TrayState& state, bool running) {
  tray_apply_icon(state, running ? TrayTone::On : TrayTone::Off);
  state.status.lock()->running = running;
  const TrayTexts texts = tray_texts_current(state);
  std::optional<std::string> room = *state.room_name.lock();
  std::string base;
  if (room) {
    const std::string_view name = trim(*room);
    base = texts.tooltipRoom;
    if (name.empty()) {
      replace_all(base, " · {name}", "");
      replace_all(base, "{name}", "");
    } else {
      replace_all(base, "{name}", name);
    }
  } else {
    base = running ? texts.tooltipOn : texts.tooltipOff;
  }
  ignore(state.tray->set_tooltip(tooltip_with_version(base)), "tray tooltip");
  ignore(state.tray->set_item_label(kTrayToggle, running ? texts.off : texts.on), "tray label");
  ignore(state.tray->set_item_enabled(kTrayCopyLink, running), "tray item");
}

void tray_apply_phase(TrayState& state, bool ready, bool signed_in) {
  {
    auto status = state.status.lock();
    status->ready = ready;
    status->signed_in = signed_in;
  }
  platform::TrayIcon& icon = *state.tray;
  ignore(icon.set_item_enabled(kTraySignOut, signed_in), "tray item");
  ignore(icon.set_item_enabled(kTrayLogin, !signed_in), "tray item");
  // "Make a call…" stays off: no page answers the phone panel's event yet.
  for (std::string_view id :
       {kTrayToggle, kTrayShow, kTraySettings, kTrayCreateRoom, kTrayJoinRoom})
    ignore(icon.set_item_enabled(id, ready), "tray item");
  if (!ready)
    ignore(icon.set_tooltip(tooltip_with_version(tray_texts_current(state).tooltipSignIn)),
           "tray tooltip");
}

bool post_tray_refresh_job(platform::App& app, bool running) {
  return post_tray_job(app, [running](TrayState& state) { tray_refresh(state, running); });
}

bool tray_phase_update(platform::App& app, bool ready, bool signed_in, bool running) {
  return post_tray_job(app, [=](TrayState& state) {
    tray_apply_phase(state, ready, signed_in);
    if (ready) tray_refresh(state, running);
  });
}

bool tray_room_update(platform::App& app, std::optional<std::string> name) {
  return post_tray_job(app, [name = std::move(name)](TrayState& state) {
    *state.room_name.lock() =
        name ? std::optional(first_scalars(*name, kRoomNameLimit)) : std::nullopt;
    // Read apart: the refresh takes the status lock itself.
    const bool running = state.status.lock()->running;
    tray_refresh(state, running);
  });
}

bool tray_tone_update(platform::App& app, std::string tone) {
  return post_tray_job(app, [tone = std::move(tone)](TrayState& state) {
    tray_apply_icon(state, tray_tone_from_text(tone));
  });
}

bool tray_texts_update(platform::App& app, TrayTexts texts) {
  return post_tray_job(app, [texts = std::move(texts)](TrayState& state) {
    const TrayTexts merged = merge_tray_texts(texts, default_tray_texts(os_ui_language(state.app)));
    platform::TrayIcon& icon = *state.tray;
    const std::pair<std::string_view, const std::string*> labels[] = {
        {kTrayShow, &merged.show},
        {kTraySettings, &merged.settings},
        {kTrayLogin, &merged.login},
        {kTrayCopyLink, &merged.copyLink},
        {kTrayCreateRoom, &merged.createRoom},
        {kTrayJoinRoom, &merged.joinRoom},
        {kTrayCall, &merged.call},
        {kTraySignOut, &merged.signOut},
        {kTrayQuit, &merged.quit}};
    for (const auto& [id, label] : labels) ignore(icon.set_item_label(id, *label), "tray label");
    *state.texts_in_force.lock() = merged;
    const TrayStatus status = *state.status.lock();
    tray_apply_phase(state, status.ready, status.signed_in);
    if (status.ready)
      tray_refresh(state, status.running);
    else
      ignore(icon.set_item_label(kTrayToggle, merged.on), "tray label");
  });
}

bool tray_post_message(platform::App& app, int32_t value, std::optional<std::string> message) {
  return post_tray_job(app, [value, message = std::move(message)](TrayState& state) {
    if (!message) return tray_refresh(state, value != 0);
    tray_apply_icon(state, TrayTone::Alert);
    std::string alert = tray_texts_current(state).tooltipAlert;
    replace_all(alert, "{msg}", *message);
    ignore(state.tray->set_tooltip(tooltip_with_version(alert)), "tray tooltip");
  });
}

namespace {

std::vector<platform::TrayMenuEntry> tray_menu_entries(const TrayTexts& texts) {
  auto item = [](std::string_view id, const std::string& label, bool enabled = true) {
    return platform::TrayMenuEntry{std::string(id), label, enabled, {}, true};
  };
  std::vector<platform::TrayMenuEntry> menu{
      item(kTrayLogin, texts.login),
      item(kTrayToggle, texts.on),
      item(kTrayCreateRoom, texts.createRoom),
      item(kTrayJoinRoom, texts.joinRoom),
      item(kTrayCall, texts.call, false),
      item(kTrayShow, texts.show),
      item(kTraySettings, texts.settings),
      platform::TrayMenuEntry{},
      item(kTraySignOut, texts.signOut, false),
      platform::TrayMenuEntry{},
      item(kTrayQuit, texts.quit),
      item(kTrayCopyLink, texts.copyLink, false),
  };
  menu[4].accelerator = kTrayCallAccelerator;
  menu.back().visible = false;
  return menu;
}

}  // namespace

std::expected<void, std::string> build_tray(platform::App& app) {
  auto tray = app.try_state<Tray>();
  if (!tray) return {};
  if (!tray->host) {
    log::warn(kLogTarget, "no tray on this desktop: the program runs without one");
    return {};
  }
  TrayTexts texts = default_tray_texts(os_ui_language(app));
  platform::TrayConfig config;
  config.id = "vq-tray";
  config.title = "Tolvera";
  config.tooltip = tooltip_with_version(texts.tooltipOff);
  config.icon = render_tray_icon(app, *tray->host, TrayTone::Off);
  config.menu = tray_menu_entries(texts);
  config.on_menu = [&app](std::string_view id) { on_tray_menu(app, id); };
  config.on_click = [&app](const platform::TrayClick& click) { on_tray_icon_click(app, click); };
  auto icon = tray->host->create(std::move(config));
  if (!icon) {
    // A desktop without a session bus cannot show a tray: that is no reason not to translate.
    log::warn(kLogTarget, "no tray: {}; the program runs without one", icon.error());
    return {};
  }
  {
    MutexLock lock(tray->mutex);
    tray->state.emplace(tray->host, std::move(*icon), app, std::move(texts),
                        tray->host->light_theme());
    tray_apply_phase(*tray->state, false, false);
  }
  if (auto slot = app.try_state<EngSlot>()) {
    auto notifier = std::make_shared<const TrayNotifier>(
        [&app](int32_t value, std::optional<std::string> message) {
          (void)tray_post_message(app, value, std::move(message));
        });
    *slot->get(app)->tray.lock() = std::move(notifier);
  }
  theme_watch_task(app);
  return {};
}

void theme_watch_tick(platform::App& app) {
  auto tray = app.try_state<Tray>();
  if (!tray) return;
  MutexLock lock(tray->mutex);
  if (!tray->state) return;
  TrayState& state = *tray->state;
  const TrayIconLook look = *state.icon_look.lock();
  if (state.host->light_theme() != look.light_theme) tray_apply_icon(state, look.tone);
}

void theme_watch_task(platform::App& app) {
  platform::Timers& timers = app.services().runtime().timers();
  timers.after(kThemeCheckEvery, [&app] {
    (void)app.run_on_main_thread([&app] { theme_watch_tick(app); });
    theme_watch_task(app);
  });
}

}  // namespace tolvera
