// Bodies of the phase, window, island-bar, meeting, tray and dock commands.
#include <nlohmann/json.hpp>

#include "base/json/read.hpp"
#include "base/json/record.hpp"
#include "settings/store.hpp"
#include "shell/caption_window.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "shell/dock.hpp"
#include "shell/island_captions.hpp"
#include "shell/island_engine.hpp"
#include "shell/meeting.hpp"
#include "shell/phase.hpp"
#include "shell/tray.hpp"
#include "shell/tray_menu.hpp"
#include "shell/windows.hpp"

namespace tolvera {
namespace {

using platform::App;
using platform::Monitor;

CommandReply null_reply() {
  return CommandReply("null");
}

// An optional record argument: none when null.
template <class T>
std::expected<std::optional<T>, std::string> optional_record(const CommandArgs& args,
                                                             std::string_view key) {
  const nlohmann::json& v = args.value(key);
  if (v.is_null()) return std::optional<T>();
  auto read = json::read_record<T>(v);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<T>(std::move(*read));
}

CommandReply app_phase_command(App& app, const CommandArgs& args) {
  const std::string phase = args.text("phase");
  const bool ready = phase == "ready";
  {
    Phase& state = app.state<Phase>();
    MutexLock lock(state.mutex);
    state.value = phase;
  }
  signed_in_flag.store(ready);
  auto engine = shell_engine(app);
  const bool running = engine->running();
  const bool active = ready || phase == "onboarding";
  (void)tray_phase_update(app, ready, active, running);
  if (ready) {
    if (engine->first_test() && engine->running()) engine->stop_now();
    (void)app.hide_window("login");
    if (!settings_load(app).startMinimized) show_main_window(app);
  } else if (phase == "login" || phase == "onboarding") {
    // The signed-in windows go first: a run's stop can take seconds.
    (void)app.hide_window("main");
    (void)app.hide_window("settings");
    if (engine->running()) engine->stop_now();
    if (window_exists(app, "login")) {
      (void)app.set_window_size("login", phase == "login" ? platform::LogicalSize{420, 560}
                                                          : platform::LogicalSize{600, 720});
      (void)app.center_window("login");
      show_login_window(app);
    }
  }
  return null_reply();
}

// The island's top centre that a resize keeps in place, when it is free.
std::optional<std::pair<int32_t, int32_t>> bar_pin(App& app, const Settings& settings) {
  auto position = app.window_outer_position("main");
  auto size = app.window_outer_size("main");
  if (!position || !size) return std::nullopt;
  std::optional<BarMoveRecord> moved;
  {
    BarMove& move = app.state<BarMove>();
    MutexLock lock(move.mutex);
    moved = move.last;
  }
  if (moved && moved->x == position->x && moved->y == position->y) {
    const int32_t cx = static_cast<int32_t>(position->x + int64_t{moved->width / 2});
    save_bar_point(app, position->x, position->y, cx, position->y);
    return std::pair{cx, position->y};
  }
  if (settings.barPoint) return std::pair{settings.barPoint->x, settings.barPoint->y};
  const int32_t half = static_cast<int32_t>(size->width / 2);
  if (settings.barPosition)
    return std::pair{settings.barPosition->x + half, settings.barPosition->y};
  return std::pair{position->x + half, position->y};
}

CommandReply set_bar_size(App& app, const CommandArgs& args) {
  const double width = args.wide("width"), height = args.wide("height");
  if (!window_exists(app, "main")) return null_reply();
  const Settings settings = settings_load(app);
  std::optional<std::pair<int32_t, int32_t>> pin;
  if (settings.barAnchor == "free") pin = bar_pin(app, settings);
  note_programmatic_bar_move(app, std::nullopt);
  // NaN fails every comparison: it takes the lower limit.
  const double w = width >= 190 ? std::min(width, 1200.0) : 190;
  double h = height >= 101 ? std::min(height, 900.0) : 101;
  // Never taller than its monitor's work area: an open panel would run past the screen's edge.
  std::optional<Monitor> monitor;
  if (auto m = app.current_monitor("main"); m && *m) monitor = *m;
  if (!monitor)
    if (auto m = app.primary_monitor(); m && *m) monitor = *m;
  if (monitor && monitor->scale_factor > 0)
    h = std::max(101.0, std::min(h, monitor->work_size.height / monitor->scale_factor));
  (void)app.set_window_size("main", {w, h});
  if (app.state<DockSlot>().bar_docked.load())
    dock_tick(app);
  else if (pin)
    place_bar_at_point(app, pin->first, pin->second);
  else if (settings.barAnchor != "free")
    place_bar_anchored(app, settings.barAnchor, w);
  return null_reply();
}

CommandReply reset_bar_position(App& app, const CommandArgs&) {
  Settings settings;
  {
    SettingsWriteLock lock(app);
    settings = settings_load(app);
    settings.barPosition.reset();
    settings.barPoint.reset();
    settings.barAnchor = "top-center";
    if (auto saved = settings_save(app, settings); !saved) return std::unexpected(saved.error());
  }
  {
    BarMove& move = app.state<BarMove>();
    MutexLock lock(move.mutex);
    move.last.reset();
  }
  (void)emit_settings(app, settings);
  place_bar_window(app, settings);
  show_main_window(app);
  return null_reply();
}

std::vector<HitRect> kept_rects(const nlohmann::json& list) {
  std::vector<HitRect> out;
  for (const nlohmann::json& v : list) {
    auto r = read_hit_rect(v);
    // NaN fails the comparison too.
    if (r && r->w > 0 && r->h > 0) out.push_back(*r);
  }
  return out;
}

CommandBody set_hit_rects(Guarded<HitList> HitLists::*list) {
  return [list](App& app, const CommandArgs& args) {
    set_hit_list(app, list, kept_rects(args.value("rects")));
    return null_reply();
  };
}

struct Placement {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool maximized = false;
};

// x0 kept on the monitor: its left edge when left of it, else at most where the window's
// right edge meets the monitor's.
int32_t clamp_on(int64_t x0, int64_t origin, int64_t extent, int64_t size) {
  if (x0 < origin) return static_cast<int32_t>(origin);
  return static_cast<int32_t>(std::min(x0, std::max(origin + extent - size, origin)));
}

Placement fit(int64_t x0, int64_t y0, int64_t w, int64_t h, const Monitor& m) {
  const int64_t fw = std::max<int64_t>(std::min<int64_t>(w, m.size.width), 320);
  const int64_t fh = std::max<int64_t>(std::min<int64_t>(h, m.size.height), 320);
  return {clamp_on(x0, m.position.x, m.size.width, fw),
          clamp_on(y0, m.position.y, m.size.height, fh), static_cast<uint32_t>(fw),
          static_cast<uint32_t>(fh), false};
}

uint32_t physical_length(double logical, double scale) {
  const double v = logical * scale;
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
}

// Where a hidden agenda or rooms window goes when shown: its saved bounds, under the island,
// or centred; none keeps its place.
std::optional<Placement> open_window_place(App& app, std::string_view kind) {
  std::optional<Monitor> monitor;
  if (auto m = app.current_monitor(kind); m && *m) monitor = *m;
  if (!monitor)
    if (auto m = app.primary_monitor(); m && *m) monitor = *m;
  if (auto saved = load_window_bounds(app.services().store(), kind)) {
    if (!monitor) return Placement{saved->x, saved->y, saved->w, saved->h, saved->maximized};
    Placement p = fit(saved->x, saved->y, saved->w, saved->h, *monitor);
    p.maximized = saved->maximized;
    return p;
  }
  if (!monitor) return std::nullopt;
  auto scale = app.window_scale_factor(kind);
  const double s = scale ? *scale : 1.0;
  const int64_t rw = physical_length(kind == "sala" ? 460 : 980, s);
  const int64_t rh = physical_length(kind == "sala" ? 640 : 680, s);
  int64_t x0 = 0, y0 = 0;
  auto bar_position = window_exists(app, "main")
                          ? app.window_outer_position("main")
                          : std::expected<platform::PhysicalPosition, std::string>();
  auto bar_size = app.window_outer_size("main");
  if (window_exists(app, "main") && bar_position && bar_size) {
    x0 = bar_position->x + int64_t{bar_size->width} / 2 - rw / 2;
    y0 = bar_position->y + int64_t{bar_size->height} + 8;
  } else {
    x0 = monitor->position.x + (int64_t{monitor->size.width} - rw) / 2;
    y0 = monitor->position.y + (int64_t{monitor->size.height} - rh) / 2;
  }
  return fit(x0, y0, rw, rh, *monitor);
}

CommandReply open_window(App& app, const CommandArgs& args) {
  const std::string kind = args.text("kind");
  if (kind != "agenda" && kind != "sala") return std::unexpected(std::string("unknown_window"));
  if (!window_exists(app, kind)) return std::unexpected(std::string("window_missing"));
  auto visible = app.window_visible(kind);
  if (!(visible && *visible)) {
    if (auto place = open_window_place(app, kind)) {
      auto scale = app.window_scale_factor(kind);
      const double s = scale && *scale > 0 ? *scale : 1.0;
      (void)app.set_window_size(kind, {place->width / s, place->height / s});
      (void)app.set_window_position(kind, {place->x, place->y});
      if (place->maximized) (void)app.maximize_window(kind);
    }
  }
  (void)app.show_window(kind);
  (void)app.focus_window(kind);
  const nlohmann::json& params = args.value("params");
  if (!params.is_null()) (void)app.emit_to(kind, "vq://panel-open", params.dump());
  return null_reply();
}

}  // namespace

std::expected<HitRect, std::string> read_hit_rect(const nlohmann::json& v) {
  HitRect out;
  double HitRect::*const members[] = {&HitRect::x, &HitRect::y, &HitRect::w, &HitRect::h};
  static constexpr const char* kKeys[] = {"x", "y", "w", "h"};
  if (v.is_array()) {
    if (v.size() != 4)
      return std::unexpected(json::invalid_length(v.size(), "struct HitRect with 4 elements"));
    for (size_t i = 0; i < 4; ++i) {
      auto n = json::read_f64(v[i]);
      if (!n) return std::unexpected(n.error());
      out.*members[i] = *n;
    }
    return out;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct HitRect"));
  for (size_t i = 0; i < 4; ++i) {
    auto it = v.find(kKeys[i]);
    if (it == v.end()) return std::unexpected(json::missing_field(kKeys[i]));
    auto n = json::read_f64(*it);
    if (!n) return std::unexpected(n.error());
    out.*members[i] = *n;
  }
  return out;
}

void add_phase_commands(CommandBodies& bodies) {
  bodies["set_app_phase"] = &app_phase_command;
  bodies["show_login"] = [](App& app, const CommandArgs&) {
    show_login_window(app);
    return null_reply();
  };
  bodies["hide_login"] = [](App& app, const CommandArgs&) {
    (void)app.hide_window("login");
    return null_reply();
  };
  bodies["open_settings"] = [](App& app, const CommandArgs&) {
    open_settings_surface(app);
    return null_reply();
  };
  bodies["hide_settings"] = [](App& app, const CommandArgs&) {
    (void)app.hide_window("settings");
    return null_reply();
  };
  bodies["hide_bar"] = [](App& app, const CommandArgs&) {
    (void)app.hide_window("main");
    return null_reply();
  };
  bodies["show_window"] = bodies["show_island"] = [](App& app, const CommandArgs&) {
    show_main_window(app);
    return null_reply();
  };
  bodies["set_bar_size"] = &set_bar_size;
  bodies["reset_bar_position"] = &reset_bar_position;
  bodies["set_bar_hit_rects"] = set_hit_rects(&HitLists::bar);
  bodies["set_captions_hit_rects"] = set_hit_rects(&HitLists::captions);
}

void add_windows_commands(CommandBodies& bodies) {
  add_phase_commands(bodies);
  bodies["open_window"] = &open_window;
  bodies["focus_meeting"] = [](App& app, const CommandArgs&) -> CommandReply {
    if (!window_exists(app, "meeting")) return std::unexpected(std::string("no_meeting"));
    (void)app.show_window("meeting");
    (void)app.focus_window("meeting");
    return null_reply();
  };
  bodies["meeting_status"] = [](App& app, const CommandArgs&) {
    return CommandReply(write_meeting_info(meeting_status_now(app)));
  };
  bodies["close_meeting"] = [](App& app, const CommandArgs&) {
    close_meeting_window(app);
    return null_reply();
  };
  bodies["open_meeting"] = [](App& app, const CommandArgs& args) -> CommandReply {
    if (auto opened = open_meeting(app, args.text("room"), args.text("url")); !opened)
      return std::unexpected(opened.error());
    return null_reply();
  };
  bodies["auth_changed"] = [](App& app, const CommandArgs&) {
    (void)app.emit("vq://auth", "null");
    return null_reply();
  };
  bodies["set_tray_tone"] = [](App& app, const CommandArgs& args) {
    (void)tray_tone_update(app, args.text("tone"));
    return null_reply();
  };
  bodies["set_tray_texts"] = [](App& app, const CommandArgs& args) -> CommandReply {
    auto texts = json::read_record<TrayTexts>(args.value("texts"));
    if (!texts) return std::unexpected(std::move(texts.error()));
    (void)tray_texts_update(app, std::move(*texts));
    return null_reply();
  };
  bodies["set_caption_texts"] = [](App& app, const CommandArgs& args) -> CommandReply {
    auto texts = json::read_record<CaptionTexts>(args.value("texts"));
    if (!texts) return std::unexpected(std::move(texts.error()));
    caption_window_texts(app, *texts);
    return null_reply();
  };
  bodies["set_pill_captions"] = [](App& app, const CommandArgs& args) -> CommandReply {
    auto pair = optional_record<PillPair>(args, "pair");
    if (!pair) return std::unexpected(std::move(pair.error()));
    auto live = optional_record<PillLive>(args, "live");
    if (!live) return std::unexpected(std::move(live.error()));
    const platform::LogicalSize size = pill_captions(app, std::move(*pair), std::move(*live));
    return CommandReply(nlohmann::json{{"width", size.width}, {"height", size.height}}.dump());
  };
  bodies["set_pill_caption_slot"] = [](App& app, const CommandArgs& args) -> CommandReply {
    auto slot = optional_record<PillSlot>(args, "slot");
    if (!slot) return std::unexpected(std::move(slot.error()));
    pill_caption_slot(app, *slot);
    return null_reply();
  };
  bodies["set_pill_timer"] = [](App& app, const CommandArgs& args) -> CommandReply {
    auto timer = optional_record<PillTimer>(args, "timer");
    if (!timer) return std::unexpected(std::move(timer.error()));
    pill_timer(app, std::move(*timer));
    return null_reply();
  };
  bodies["set_tray_room"] = [](App& app, const CommandArgs& args) {
    (void)tray_room_update(app, args.opt_text("name"));
    return null_reply();
  };
  bodies["undock_bar"] = [](App& app, const CommandArgs&) {
    return CommandReply(write_dock_state(undock_bar(app)));
  };
  bodies["redock_bar"] = [](App& app, const CommandArgs&) {
    redock_bar(app);
    return null_reply();
  };
  bodies["dock_state"] = [](App& app, const CommandArgs&) {
    return CommandReply(write_dock_state(dock_state_now(app)));
  };
  bodies["set_caption_layout"] = [](App& app, const CommandArgs& args) -> CommandReply {
    if (auto laid = set_caption_layout(app, args.text("mode")); !laid)
      return std::unexpected(laid.error());
    return null_reply();
  };
  bodies["open_extensions_settings"] = [](App&, const CommandArgs&) -> CommandReply {
    return std::unexpected(std::string("só no macOS"));
  };
}

}  // namespace tolvera
