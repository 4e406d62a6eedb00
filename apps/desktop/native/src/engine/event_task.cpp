#include "engine/event_task.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/build_info.hpp"
#include "engine/emit.hpp"
#include "engine/server_message.hpp"
#include "engine/status.hpp"
#include "engine/stop.hpp"
#include "platform/log.hpp"

namespace tolvera {

namespace {

using nlohmann::json;

template <class T>
std::string json_or_null(const std::optional<T>& value) {
  return value ? json(*value).dump(-1, ' ', false, json::error_handler_t::replace) : "null";
}

// ---- What the engine does with a server message, by kind ----

// A server message as the effects see it: read once, with the message itself beside it.
struct ServerIn {
  const std::string& direction;
  const ServerMessage& m;
  const json& message;
};

void other_side_speaks(EngineRecord& record, const ServerIn&) {
  uint64_t frames = 0;
  {
    MutexLock lock(record.engineMutex);
    if (record.run) frames = record.run->callMeters->voicedNoPlayback.load();
  }
  record.lastSentenceFrame.store(frames);
  if (!record.otherSpeaking.exchange(true)) {
    log::info(kEngineTarget,
              "[duck] chamada 1->1: primeira frase traduzida da outra pessoa; a videochamada "
              "pode baixar");
  }
}

void passthrough_seen(EngineRecord& record, const ServerIn&) {
  *record.lastPassthrough.lock() = record.env.clock->now();
}

void room_joined(EngineRecord& record, const ServerIn& in) {
  auto room = record.room.lock();
  room->owner = in.m.owner;
  room->participantId = in.m.participantId;
}

void room_roster(EngineRecord& record, const ServerIn& in) {
  const ServerMessage& m = in.m;
  {
    auto room = record.room.lock();
    room->roster = std::make_shared<const json>(in.message);
    if (!m.vision.watching && record.agentView->enabled.exchange(false)) {
      log::info(kEngineTarget, "[agent-view] o agente que via saiu: desligado");
    }
  }
  log::info(kEngineTarget, "[sala] roster: {} participant(s), langs {}", m.participants, m.langs);
}

void room_snapshot_asked(EngineRecord& record, const ServerIn&) {
  record.agentView->snapshotRequested.store(true);
}

void room_voice_logged(EngineRecord&, const ServerIn& in) {
  const ServerMessage& m = in.m;
  log::info(kEngineTarget, "[sala] voice seq {} from {} ({} bytes)", json_or_null(m.seq.value),
            json_or_null(m.speaker), json_or_null(m.bytes));
}

void room_track_logged(EngineRecord&, const ServerIn& in) {
  const ServerMessage& m = in.m;
  log::info(kEngineTarget, "[sala] track {} = {} in {}", json_or_null(m.track),
            json_or_null(m.speaker), json_or_null(m.lang));
}

void readiness_logged(EngineRecord&, const ServerIn& in) {
  const ServerMessage& m = in.m;
  if (!m.stage.value) return;
  log::info(kEngineTarget, "[{}] prontidão {}={} stage={}", in.direction,
            m.engine.value_or("snapshot"), m.state.value_or("-"), *m.stage.value);
}

void listeners_counted(EngineRecord& record, const ServerIn& in) {
  if (in.m.listeners) record.listeners.store(*in.m.listeners);
}

using ServerEffect = void (*)(EngineRecord&, const ServerIn&);

struct ServerEffectRow {
  ServerKind kind;
  std::string_view direction;  // empty: any
  ServerEffect effect;
};

constexpr ServerEffectRow kServerEffects[] = {
    {ServerKind::AudioStart, "in", &other_side_speaks},
    {ServerKind::Passthrough, "in", &passthrough_seen},
    {ServerKind::Ready, "room", &room_joined},
    {ServerKind::Roster, "room", &room_roster},
    {ServerKind::SnapshotNow, "room", &room_snapshot_asked},
    {ServerKind::AudioEnd, "room", &room_voice_logged},
    {ServerKind::Track, "room", &room_track_logged},
    {ServerKind::Status, "", &readiness_logged},
    {ServerKind::Room, "", &listeners_counted},
};

void server_event_effects(EngineRecord& record, const std::string& direction, const json& message,
                          const ServerMessage& m) {
  if (!message.is_object()) return;
  const ServerIn in{direction, m, message};
  for (const ServerEffectRow& row : kServerEffects) {
    if (row.kind == m.kind && (row.direction.empty() || row.direction == direction))
      row.effect(record, in);
  }
}

void server_closed(platform::App& app, EngineRecord& record, EngineEvent::ServerClosed closed) {
  log::warn(kEngineTarget, "[{}] session ended by the server: {} {}", closed.direction, closed.code,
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
          log::info(kEngineTarget, "[engine] eventos de uma execução encerrada descartados");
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
          const json& message = e.message ? *e.message : kNull;
          const ServerMessage m = read_server_fields(message);
          server_event_effects(record, e.direction, message, m);
          const std::string payload = write_server_event(e);
          if (auto key = server_latest_key(e.direction, m))
            (void)emit_latest_event(app, "vq://event", *key, payload);
          else
            (void)emit_raw_event(app, "vq://event", payload);
        } else if constexpr (std::is_same_v<E, EngineEvent::Log>) {
          log::info(kEngineTarget, "{}", e.line);
          (void)emit_log_event(app, e.line);
        } else if constexpr (std::is_same_v<E, EngineEvent::Alert>) {
          if (tray && *tray) (*tray)(engine_is_running(record) ? 1 : 0, e.text);
          (void)emit_raw_event(app, "vq://alert", write_optional_text_payload(e.text));
          publish_engine_state(record);
        } else if constexpr (std::is_same_v<E, EngineEvent::StateChanged>) {
          publish_engine_state(record);
        } else if constexpr (std::is_same_v<E, EngineEvent::Ptt>) {
          (void)emit_json_event(app, "vq://ptt",
                                json{{"latched", e.active}, {"releaseMs", e.releaseMs}});
        } else if constexpr (std::is_same_v<E, EngineEvent::ServerClosed>) {
          server_closed(app, record, std::move(e));
        } else if constexpr (std::is_same_v<E, EngineEvent::MicReopened>) {
          (void)emit_json_event(app, "vq://mic-reopened", json{{"device", e.device}});
          publish_engine_state(record);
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
