#include "engine/event_task.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "engine/emit.hpp"
#include "engine/status.hpp"
#include "engine/stop.hpp"
#include "platform/log.hpp"

namespace tolvera {

namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::engine";

using nlohmann::json;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member as JSON text, "null" when missing.
std::string member_json(const json& message, std::string_view key) {
  auto it = message.find(key);
  return it == message.end() ? "null" : dump(*it);
}

const std::string* text_member(const json& message, std::string_view key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

void publish_state(platform::App& app, EngineRecord& record) {
  (void)emit_engine_state(app, engine_status_snapshot(record));
}

void server_event_effects(EngineRecord& record, const std::string& direction, const json& message) {
  if (!message.is_object()) return;
  const std::string* type_ptr = text_member(message, "type");
  const std::string type = type_ptr ? *type_ptr : std::string();

  if (direction == "in" && type == "audio_start") {
    uint64_t frames = 0;
    {
      MutexLock lock(record.engineMutex);
      if (record.run) frames = record.run->callMeters->voicedNoPlayback.load();
    }
    record.lastSentenceFrame.store(frames);
    if (!record.otherSpeaking.exchange(true)) {
      log::info(kLogTarget,
                "[duck] chamada 1->1: primeira frase traduzida da outra pessoa; a videochamada "
                "pode baixar");
    }
  }
  if (direction == "in" && type == "passthrough") {
    *record.lastPassthrough.lock() = record.env.clock->now();
  }
  if (direction == "room") {
    {
      auto room = record.room.lock();
      if (type == "ready") {
        auto owner = message.find("owner");
        room->owner = owner != message.end() && owner->is_boolean() && owner->get<bool>();
        const std::string* id = text_member(message, "participant_id");
        room->participantId = id ? *id : std::string();
      } else if (type == "roster") {
        room->roster = std::make_shared<const json>(message);
        bool agent_present = false;
        auto vision = message.find("vision");
        if (vision != message.end() && vision->is_object()) {
          auto every = vision->find("every_s");
          agent_present = every != vision->end() && !every->is_null();
        }
        if (!agent_present && record.agentView->enabled.exchange(false)) {
          log::info(kLogTarget, "[agent-view] o agente que via saiu: desligado");
        }
      } else if (type == "snapshot_now") {
        record.agentView->snapshotRequested.store(true);
      }
    }
    if (type == "roster") {
      auto participants = message.find("participants");
      const size_t count =
          participants != message.end() && participants->is_array() ? participants->size() : 0;
      log::info(kLogTarget, "[sala] roster: {} participant(s), langs {}", count,
                member_json(message, "langs"));
    } else if (type == "audio_end") {
      log::info(kLogTarget, "[sala] voice seq {} from {} ({} bytes)", member_json(message, "seq"),
                member_json(message, "speaker"), member_json(message, "bytes"));
    } else if (type == "track") {
      log::info(kLogTarget, "[sala] track {} = {} in {}", member_json(message, "track"),
                member_json(message, "speaker"), member_json(message, "lang"));
    }
  }
  if (type == "status") {
    if (const std::string* stage = text_member(message, "stage")) {
      const std::string* engine = text_member(message, "engine");
      const std::string* state = text_member(message, "state");
      log::info(kLogTarget, "[{}] prontidão {}={} stage={}", direction,
                engine ? *engine : "snapshot", state ? *state : "-", *stage);
    }
  }
  if (type == "room") {
    auto listeners = message.find("listeners");
    if (listeners != message.end()) {
      if (listeners->is_number_unsigned()) {
        record.listeners.store(static_cast<uint32_t>(listeners->get<uint64_t>()));
      } else if (listeners->is_number_integer() && listeners->get<int64_t>() >= 0) {
        record.listeners.store(static_cast<uint32_t>(listeners->get<int64_t>()));
      }
    }
  }
}

void server_closed(platform::App& app, EngineRecord& record, EngineEvent::ServerClosed closed) {
  log::warn(kLogTarget, "[{}] session ended by the server: {} {}", closed.direction, closed.code,
            closed.message);
  std::string text =
      closed.message.empty() ? closed.code : fmt::format("{}: {}", closed.code, closed.message);
  *record.lastServerError.lock() = ServerError{closed.code, text};
  const EnginePhase phase = record.status.lock()->phase;
  if (engine_is_running(record)) {
    engine_stop(record);
  } else if (phase == EnginePhase::Starting) {
    // Engine start stops the run as soon as it is stored, and that stop publishes the error.
  } else {
    record.lastServerError.lock()->reset();
    set_engine_error(record, std::move(text), std::move(closed.code));
  }
  (void)app;
}

struct EventTask : std::enable_shared_from_this<EventTask> {
  platform::App& app;
  EngineEventReceiver events;
  TrayNotifierPtr tray;
  std::shared_ptr<EngineRecord> record;
  std::optional<rt::TaskDone> done;
  // The run this channel belongs to; once a newer run began, what its sessions still say
  // (a late "closed", a server's goodbye) would be read as the new run's.
  uint64_t generation = 0;
  bool dropping_logged = false;

  EventTask(platform::App& a, EngineEventReceiver rx, TrayNotifierPtr t,
            std::shared_ptr<EngineRecord> r, rt::TaskDone d)
      : app(a),
        events(std::move(rx)),
        tray(std::move(t)),
        record(std::move(r)),
        generation(record->generation.load()) {
    done.emplace(std::move(d));
  }

  void arm() {
    auto self = shared_from_this();
    events.on_ready([self] { self->record->env.spawn([self] { self->drain(); }); });
  }

  void drain() {
    while (auto event = events.try_recv()) {
      if (record->generation.load() != generation) {
        if (!std::exchange(dropping_logged, true))
          log::info(kLogTarget, "[engine] eventos de uma execução encerrada descartados");
        continue;
      }
      engine_event_handle(app, tray, *record, std::move(*event));
    }
    if (events.is_closed()) {
      auto finished = std::move(done);
      tray.reset();
      record.reset();
      return;  // `finished` marks the task done on the way out
    }
    arm();
  }
};

}  // namespace

void engine_event_handle(platform::App& app, const TrayNotifierPtr& tray, EngineRecord& record,
                         EngineEvent event) {
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, EngineEvent::Session>) {
          if (e.event.direction == "in") {
            const bool ready = e.event.state == SessionState::Ready;
            record.inReady.store(ready);
            if (!ready) record.otherSpeaking.store(false);
          }
          (void)emit_raw_event(app, "vq://session", write_session_event(e.event));
        } else if constexpr (std::is_same_v<E, EngineEvent::ServerEvent>) {
          static const json kNull;
          server_event_effects(record, e.direction, e.message ? *e.message : kNull);
          (void)emit_raw_event(app, "vq://event", write_server_event(e));
        } else if constexpr (std::is_same_v<E, EngineEvent::Log>) {
          log::info(kLogTarget, "{}", e.line);
          (void)emit_log_event(app, e.line);
        } else if constexpr (std::is_same_v<E, EngineEvent::Alert>) {
          if (tray && *tray) (*tray)(engine_is_running(record) ? 1 : 0, e.text);
          (void)emit_raw_event(app, "vq://alert", write_optional_text_payload(e.text));
          publish_state(app, record);
        } else if constexpr (std::is_same_v<E, EngineEvent::StateChanged>) {
          publish_state(app, record);
        } else if constexpr (std::is_same_v<E, EngineEvent::Ptt>) {
          (void)emit_json_event(app, "vq://ptt",
                                json{{"latched", e.active}, {"releaseMs", e.releaseMs}});
        } else if constexpr (std::is_same_v<E, EngineEvent::ServerClosed>) {
          server_closed(app, record, std::move(e));
        } else if constexpr (std::is_same_v<E, EngineEvent::MicReopened>) {
          (void)emit_json_event(app, "vq://mic-reopened", json{{"device", e.device}});
          publish_state(app, record);
        }
      },
      std::move(event.value));
}

rt::TaskHandle engine_event_task(platform::App& app, EngineEventReceiver events,
                                 TrayNotifierPtr tray, std::shared_ptr<EngineRecord> record) {
  auto [handle, done] = rt::task_handle_new();
  auto task = std::make_shared<EventTask>(app, std::move(events), std::move(tray),
                                          std::move(record), std::move(done));
  task->arm();
  return handle;
}

}  // namespace tolvera
