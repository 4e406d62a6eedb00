// The pages' settings writers, the notification list and the run-time values the sign-in logic
// hands over; each save schedules the restart check (hello_check).
//
// Thread contract: the bodies run on the main thread. Every writer holds SettingsWriteLock
// from the load to the save, takes the BarMove lock only inside it, and emits, applies live
// switches and schedules the hello check after releasing it.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "engine/identity.hpp"
#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "engine/runtime_override.hpp"
#include "platform/services.hpp"
#include "settings/normalize.hpp"
#include "settings/record.hpp"
#include "settings/store.hpp"
#include "shell/commands.hpp"
#include "shell/hello_check.hpp"
#include "shell/setup.hpp"
#include "shell/windows.hpp"

namespace tolvera {
namespace {

// Carries the switches that may change under a running translation into it; languages, voice
// and directions reach it through the hello check instead.
void settings_apply_live(EngineRecord& record, const Settings& s) {
  MutexLock lock(record.engineMutex);
  if (!record.run) return;
  Engine& run = *record.run;
  if (!record.firstTest.load()) {
    const EarGains gains = ear_gains(s.monitor.volume, s.monitor.ear);
    output_gains_set(*run.monitorGains, gains.left, gains.right);
    run.monitorGains->enabled.store(s.monitor.enabled);
  }
  // Gain control and the gates are fixed when a capture opens; they apply at the next start.
  run.micFlags->noiseSuppression.store(s.noiseSuppression);
  run.micFlags->echoCancel.store(s.echoCancel);
  run.micFlags->raw.store(s.micRaw);
  if (run.lowerOriginal) {
    record.originalLevel.store(original_audio_level(s));
    playback_queue_set_closed(*run.inQueue, s.hearOriginal);
    if (s.hearOriginal) playback_queue_clear(*run.inQueue);
  }
}

// What follows every successful save of a whole record or a patch.
void after_settings_save(platform::App& app, const Settings& stored) {
  settings_apply_live(*app.state<EngSlot>().get(app), stored);
  apply_start_at_login(app, stored.autostart);
  schedule_hello_check(app);
  (void)emit_settings(app, stored);
}

CommandReply get_settings(platform::App& app, const CommandArgs&) {
  return settings_to_json_text(settings_load(app));
}

CommandReply save_settings(platform::App& app, const CommandArgs& args) {
  auto page = json::read_record<Settings>(args.value("settings"));
  if (!page) return std::unexpected(std::move(page.error()));
  Settings next;
  {
    SettingsWriteLock lock(app);
    next = settings_normalize(app.services().env(), std::move(*page));
    Settings stored = settings_load(app);
    // These change only through their own commands and the island's moves.
    next.notifications = std::move(stored.notifications);
    next.barPosition = stored.barPosition;
    next.barPoint = stored.barPoint;
    next.hearOriginal = stored.hearOriginal;
    next.originalBed = stored.originalBed;
    next.originalBedLevel = stored.originalBedLevel;
    next.captionLevel = stored.captionLevel;
    if (auto saved = settings_save(app, next); !saved) return std::unexpected(saved.error());
  }
  after_settings_save(app, next);
  return settings_to_json_text(next);
}

// Only a named anchor moves the island; "free" keeps where the user put it.
bool patch_changes_anchor(const nlohmann::json& patch) {
  if (!patch.is_object()) return false;
  auto it = patch.find("barAnchor");
  return it != patch.end() && it->is_string() && it->get_ref<const std::string&>() != "free";
}

std::expected<Settings, std::string> merged_settings(platform::App& app,
                                                     const nlohmann::json& patch) {
  if (!patch.is_object()) return std::unexpected("patch must be an object");
  auto stored = settings_to_value(settings_load(app));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->is_object()) return std::unexpected("settings must be an object");
  for (const auto& [key, value] : patch.items()) {
    // The list has its own command; keys the record does not write are not settings.
    if (key == "notifications") continue;
    if (auto it = stored->find(key); it != stored->end()) *it = value;
  }
  auto merged = json::read_record<Settings>(*stored);
  if (!merged) return std::unexpected(std::move(merged.error()));
  return settings_normalize(app.services().env(), std::move(*merged));
}

CommandReply save_settings_patch(platform::App& app, const CommandArgs& args) {
  auto next = apply_settings_patch(app, args.value("patch"));
  if (!next) return std::unexpected(std::move(next.error()));
  return settings_to_json_text(*next);
}

std::expected<void, std::string> apply_notification_op(std::vector<AppNotification>& list,
                                                       const std::string& op,
                                                       std::optional<AppNotification> item,
                                                       const std::optional<std::string>& id) {
  if (op == "push") {
    if (!item) return std::unexpected("push without item");
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const AppNotification& n) { return n.id == item->id; });
    if (same == list.end()) list.insert(list.begin(), std::move(*item));
  } else if (op == "read") {
    for (AppNotification& n : list)
      if (!id || id->empty() || n.id == *id) n.read = true;
  } else if (op == "withdraw") {
    if (!id || id->empty()) return std::unexpected("withdraw without id");
    std::erase_if(list, [&](const AppNotification& n) { return n.id == *id; });
  } else if (op == "clear") {
    list.clear();
  } else {
    return std::unexpected(fmt::format("unknown op {}", op));
  }
  return {};
}

CommandReply notifications_update(platform::App& app, const CommandArgs& args) {
  const std::string op = args.text("op");
  std::optional<AppNotification> item;
  if (const nlohmann::json& given = args.value("item"); !given.is_null()) {
    auto read = json::read_record<AppNotification>(given);
    if (!read) return std::unexpected(std::move(read.error()));
    item = std::move(*read);
  }
  const std::optional<std::string> id = args.opt_text("id");

  Settings settings;
  {
    SettingsWriteLock lock(app);
    settings = settings_load(app);
    std::vector<AppNotification> list = std::move(settings.notifications);
    if (auto applied = apply_notification_op(list, op, std::move(item), id); !applied)
      return std::unexpected(std::move(applied.error()));
    settings.notifications = notifications_normalize(std::move(list));
    settings = settings_normalize(app.services().env(), std::move(settings));
    if (auto saved = settings_save(app, settings); !saved) return std::unexpected(saved.error());
  }
  // Sent after the lock: a listener may write the settings itself.
  (void)emit_settings(app, settings);
  std::string out;
  app_notifications_to_json(out, settings.notifications);
  return out;
}

CommandReply set_runtime(platform::App& app, const CommandArgs& args) {
  auto read = json::read_record<RuntimeOverride>(args.value("runtime"));
  if (!read) return std::unexpected(std::move(read.error()));
  app.state<Runtime>().set(std::move(*read));
  schedule_hello_check(app);
  return CommandReply("null");
}

CommandReply get_runtime(platform::App& app, const CommandArgs&) {
  return json::record_text(app.state<Runtime>().copy());
}

}  // namespace

std::expected<Settings, std::string> apply_settings_patch(platform::App& app,
                                                          const nlohmann::json& patch) {
  const bool anchor_changed = patch_changes_anchor(patch);
  Settings next;
  {
    SettingsWriteLock lock(app);
    auto merged = merged_settings(app, patch);
    if (!merged) return std::unexpected(std::move(merged.error()));
    next = std::move(*merged);
    if (anchor_changed) {
      next.barPosition.reset();
      next.barPoint.reset();
      // A later resize must not take the old spot for one the user chose.
      BarMove& move = app.state<BarMove>();
      MutexLock move_lock(move.mutex);
      move.last.reset();
    }
    if (auto saved = settings_save(app, next); !saved) return std::unexpected(saved.error());
  }
  after_settings_save(app, next);
  return next;
}

void add_settings_commands(CommandBodies& bodies) {
  bodies["get_settings"] = &get_settings;
  bodies["save_settings"] = &save_settings;
  bodies["save_settings_patch"] = &save_settings_patch;
  bodies["notifications_update"] = &notifications_update;
  bodies["set_runtime"] = &set_runtime;
  bodies["get_runtime"] = &get_runtime;
}

}  // namespace tolvera
