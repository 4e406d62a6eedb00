// The island's view of the user's call: which calling application runs, whose volume is
// lowered while translated speech plays, how much of the original voice is heard under the
// translation, the microphone mute of a run, and the room's agent view.
//
// Thread contract: the synchronous bodies run on the main thread; call_detect's body on the
// blocking pool. set_original_mode releases the settings write lock before it takes the engine
// lock; set_call_duck takes the ducking state's locks one after the other, never both.

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "audio/app_volume.hpp"
#include "audio/call_detect.hpp"
#include "base/text.hpp"
#include "engine/agent_view.hpp"
#include "engine/identity.hpp"
#include "engine/one_to_one.hpp"
#include "engine/record.hpp"
#include "engine/room.hpp"
#include "engine/status.hpp"
#include "platform/linux/backends.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "settings/normalize.hpp"
#include "settings/store.hpp"
#include "shell/commands.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::commands";
constexpr size_t kMaxCallKeyBytes = 300;
constexpr float kDuckFactor = 0.25f;

CommandReply call_detect(platform::App& app, const CommandArgs&) {
  platform::Services& services = app.services();
  auto found = run_call_detect(CallDetectEnv{services.audio_sessions(), services.processes()});
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::string("null");
  const CallApp& call = **found;
  nlohmann::json key(call.key);
  return fmt::format(R"({{"key":{},"playing":{},"onSpeaker":{},"micWrong":{},"speakerWrong":{}}})",
                     key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     call.playing, call.onSpeaker, call.micWrong, call.speakerWrong);
}

bool queue_has_samples(const PlaybackQueuePtr& queue) {
  return queue && playback_queue_len(*queue) > 0;
}

// Lowers the calling application while any of the run's playback has speech queued; leaves
// it alone without a run.
DuckRequest engine_playback_busy(EngineRecord& record) {
  MutexLock lock(record.engineMutex);
  if (!record.run) return DuckRequest::none();
  const Engine& run = *record.run;
  bool busy = queue_has_samples(run.outQueue) || queue_has_samples(run.inQueue) ||
              queue_has_samples(run.monitorQueue);
  if (!busy && run.roomTracks) {
    for (const PlaybackQueuePtr& queue : run.roomTracks->queues())
      busy = busy || queue_has_samples(queue);
  }
  return busy ? DuckRequest::active(kDuckFactor) : DuckRequest::inactive();
}

CommandReply set_call_duck(platform::App& app, const CommandArgs& args) {
  const std::optional<std::string> key = args.opt_text("key");
  std::shared_ptr<DuckState> duck = app.try_state<DuckState>();
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  if (!duck) return std::string("null");
  if (key && !is_blank(*key) && key->size() <= kMaxCallKeyBytes) {
    duck->oneToOne.store(false);
    // The provider outlives no run: it asks the record each time and finds none once gone.
    std::weak_ptr<EngineRecord> weak = record;
    auto source = std::make_shared<const DuckSource>([weak] {
      auto held = weak.lock();
      return held ? engine_playback_busy(*held) : DuckRequest::none();
    });
    duck_worker_start(duck, *key, std::move(source));
  } else if (duck_one_to_one_target(*record).kind == DuckRequest::Kind::None) {
    // Nobody else lowers the call: the worker gives its volume back and ends.
    duck->stop.store(true);
  }
  return std::string("null");
}

std::string number_text(float value) {
  return std::isfinite(value) ? fmt::format("{}", value) : std::string("null");
}

std::string original_mode_text(const Settings& s) {
  return fmt::format(
      R"({{"hearOriginal":{},"originalBed":{},"originalBedLevel":{},"captionLevel":{},"level":{}}})",
      s.hearOriginal, s.originalBed, number_text(s.originalBedLevel), number_text(s.captionLevel),
      number_text(original_audio_level(s)));
}

CommandReply get_original_mode(platform::App& app, const CommandArgs&) {
  return original_mode_text(settings_load(app));
}

CommandReply set_original_mode(platform::App& app, const CommandArgs& args) {
  Settings settings;
  {
    SettingsWriteLock lock(app);
    settings = settings_load(app);
    settings.hearOriginal = args.boolean("hearOriginal");
    settings.originalBed = args.boolean("originalBed");
    if (auto level = args.opt_number("originalBedLevel")) settings.originalBedLevel = *level;
    if (auto level = args.opt_number("captionLevel")) settings.captionLevel = *level;
    settings = settings_normalize(app.services().env(), std::move(settings));
    if (auto saved = settings_save(app, settings); !saved) return std::unexpected(saved.error());
  }
  const float level = original_audio_level(settings);
  {
    std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
    MutexLock lock(record->engineMutex);
    if (record->run && record->run->lowerOriginal) {
      record->originalLevel.store(level);
      // While the original is heard, the other person's translation is not played at all.
      playback_queue_set_closed(*record->run->inQueue, settings.hearOriginal);
      if (settings.hearOriginal) playback_queue_clear(*record->run->inQueue);
    }
  }
  log::info(kLogTarget, "[duck] original enquanto a tradução fala: {} %", level * 100.0f);
  (void)emit_settings(app, settings);
  return original_mode_text(settings);
}

CommandReply set_mic_muted(platform::App& app, const CommandArgs& args) {
  const bool muted = args.boolean("muted");
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  {
    MutexLock lock(record->engineMutex);
    if (!record->run) return std::unexpected("not_running");
    record->run->micFlags->muted.store(muted);
  }
  publish_engine_state(*record);
  return std::string(muted ? "true" : "false");
}

// The agent view's screen, opened at its first capture.
const std::shared_ptr<platform::Screen>& agent_view_screen() {
  static const std::shared_ptr<platform::Screen> screen = platform::make_x11_screen();
  return screen;
}

CommandReply set_agent_view_body(platform::App& app, const CommandArgs& args) {
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  SetAgentViewArgs view{.enabled = args.boolean("enabled"),
                        .everyS = args.u32("everyS"),
                        .callKey = args.opt_text("callKey")};
  if (auto set = set_agent_view(record, agent_view_screen(), view); !set)
    return std::unexpected(std::move(set.error().text));
  return write_engine_status(engine_status_snapshot(*record));
}

}  // namespace

void add_call_commands(CommandBodies& bodies) {
  bodies["call_detect"] = &call_detect;
  bodies["set_call_duck"] = &set_call_duck;
  bodies["get_original_mode"] = &get_original_mode;
  bodies["set_original_mode"] = &set_original_mode;
  bodies["set_mic_muted"] = &set_mic_muted;
  bodies["set_agent_view"] = &set_agent_view_body;
}

}  // namespace tolvera
