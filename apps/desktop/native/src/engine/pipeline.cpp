#include "engine/pipeline.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "audio/app_volume.hpp"
#include "audio/hotkey.hpp"
#include "base/build_info.hpp"
#include "base/text.hpp"
#include "engine/emit.hpp"
#include "engine/one_to_one.hpp"
#include "engine/runtime_override.hpp"
#include "engine/session/session.hpp"
#include "engine/ticket.hpp"
#include "engine/vcam/face_client.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "settings/store.hpp"

namespace tolvera {
namespace {

constexpr auto kAutoStartDelay = std::chrono::milliseconds(800);
// A login start waits this long, looking this often, for the pages to hand over the session.
constexpr auto kAutoStartPoll = std::chrono::milliseconds(250);
constexpr int kAutoStartPolls = 480;  // two minutes: a desktop's own start can be that slow
constexpr auto kSalaRestartPause = std::chrono::milliseconds(400);

// The session's end as a task handle: a pool thread waits for the future.
rt::TaskHandle spawn_translation_session(platform::Runtime& runtime, platform::Clock& clock,
                                         SessionConfig config, std::shared_ptr<SessionIo> io) {
  auto [handle, done] = rt::task_handle_new();
  auto ended = std::make_shared<std::future<void>>(
      session_task_spawn(runtime, clock, std::move(config), std::move(io)));
  auto finish = std::make_shared<rt::TaskDone>(std::move(done));
  runtime.spawn_blocking([ended, finish] {
    ended->wait();
    finish->finish();
  });
  return handle;
}

// Push-to-talk reports on the run's event channel; a warning stays in the run's status.
PttSender ptt_sender(const EngineEventSender& events, const RunDiagnosticsPtr& diagnostics) {
  PttSender sender;
  sender.send = [events](const PttState& state) {
    return events.send(EngineEvent{EngineEvent::Ptt{state.tailMs, state.active}});
  };
  sender.warn = [events, diagnostics](const std::string& warning) {
    diagnostics->runWarnings.with([&](std::vector<std::string>& w) { w.push_back(warning); });
    (void)events.send(EngineEvent{EngineEvent::StateChanged{}});
  };
  return sender;
}

void post_tray_refresh(platform::App& app, EngineRecord& record) {
  if (!record.env.tray_refresh) return;
  bool running = engine_is_running(record);
  auto refresh = record.env.tray_refresh;
  (void)app.run_on_main_thread([refresh, running] { refresh(running); });
}

}  // namespace

std::string runtime_token_read(platform::App& app) {
  return std::string(trim(app.state<Runtime>().copy().token));
}

RunDeps run_deps(platform::App& app) {
  platform::Services& services = app.services();
  RunDeps deps;
  deps.runtime = &services.runtime();
  deps.clock = &services.clock();
  deps.timers = &services.runtime().timers();
  if (auto slot = app.try_state<AudioSupervisorSlot>()) deps.startAudio = slot->start;
  if (!deps.startAudio) {
    deps.startAudio = [](AudioThreadCtx, rt::StopReceiver,
                         AudioReplySender) -> std::expected<NamedThread, std::string> {
      return std::unexpected("o supervisor de áudio não faz parte desta versão");
    };
  }
  platform::Runtime* runtime = deps.runtime;
  platform::Clock* clock = deps.clock;
  deps.spawnSession = [runtime, clock](SessionConfig config, std::shared_ptr<SessionIo> io) {
    return spawn_translation_session(*runtime, *clock, std::move(config), std::move(io));
  };
  deps.credentialReader = [&app] { return runtime_token_read(app); };
  if (std::weak_ptr<PttHook> hook = app.try_state<PttHook>(); !hook.expired()) {
    deps.armPtt = [hook, clock](const Settings& settings, const CaptureFlagsPtr& flags,
                                const EngineEventSender& events,
                                const RunDiagnosticsPtr& diagnostics) {
      auto state = hotkey_state_for_run(settings, flags, ptt_sender(events, diagnostics), *clock);
      if (auto ptt = hook.lock()) ptt->arm(state);
      return state;
    };
    deps.rearmPtt = [hook](std::shared_ptr<HotkeyState> state) {
      auto ptt = hook.lock();
      if (ptt && ptt->current() != state) ptt->arm(std::move(state));
    };
  }
  if (std::weak_ptr<FaceLink> link = app.try_state<FaceLink>(); !link.expired()) {
    deps.setFaceLink = [link, &app](const FaceLinkRequest& request) {
      auto l = link.lock();
      if (!l) return;
      platform::App* tokenApp = request.app ? request.app : &app;
      l->set_context(
          {request.webBase, [tokenApp] { return runtime_token_read(*tokenApp); }, request.lang},
          {request.outQueue, request.monitorQueue});
    };
    deps.faceLanes = [link]() -> std::shared_ptr<FaceLanes> {
      auto l = link.lock();
      return l ? l->lanes_if_built() : nullptr;
    };
  }
  if (auto duck = app.try_state<DuckState>()) {
    std::shared_ptr<platform::Services> shared = app.services_ptr();
    deps.duckOneToOneStart = [duck, shared](EngineRecord& record) {
      duck_one_to_one_start(record, duck, shared);
    };
  }
  return deps;
}

StartInputs start_inputs(platform::App& app) {
  StartInputs in;
  in.runtime = app.state<Runtime>().copy();
  const platform::Environment& env = app.services().env();
  in.forced = env.var("VQ_FORCE_ENV").has_value();
  const auto server_env = env.var("VQ_SERVER_URL");
  in.serverFromEnv = server_env && !is_blank(*server_env);
  in.settings = settings_apply_runtime(settings_load(app), in.runtime, in.forced);
  return in;
}

std::expected<void, StartError> start_translation_pipeline(platform::App& app,
                                                           std::optional<SalaJoin> join) {
  if (auto neighbours = app.try_state<StartNeighbours>(); neighbours && neighbours->close_meeting)
    neighbours->close_meeting(app);
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  StartInputs in = start_inputs(app);
  std::optional<RunTicketSource> ticket;
  if (ticket_wanted(in.runtime.signed_in, in.runtime.token, in.serverFromEnv, in.forced)) {
    uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, unix_time_s(app.services().clock())));
    ticket = RunTicketSource{web_base_url(app.services().env().var("TOLVERA_WEB_URL")), "", &app,
                             ticket_fresh(record->lastStopTime.load(), now)};
  }
  auto result = engine_start(record, run_deps(app), std::move(in.settings), std::move(ticket),
                             std::move(join));
  post_tray_refresh(app, *record);
  return result;
}

std::expected<EngineStatus, std::string> start_translation_blocking(platform::App& app) {
  auto started = start_translation_pipeline(app, std::nullopt);
  if (!started) return std::unexpected(std::move(started.error().text));
  return engine_status_snapshot(*app.state<EngSlot>().get(app));
}

EngineStatus stop_translation_blocking(platform::App& app) {
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  engine_stop_now(*record);
  return engine_status_snapshot(*record);
}

EngineStatus get_state_blocking(platform::App& app) {
  return engine_status_snapshot(*app.state<EngSlot>().get(app));
}

std::expected<EngineStatus, std::string> start_sala_blocking(platform::App& app, SalaJoin join) {
  if (auto valid = validate_sala_join(join); !valid) return std::unexpected(valid.error());
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  if (engine_is_running(*record)) {
    engine_stop_now(*record);
    std::this_thread::sleep_for(kSalaRestartPause);
  }
  auto started = start_translation_pipeline(app, std::move(join));
  if (!started) return std::unexpected(std::move(started.error().text));
  return engine_status_snapshot(*record);
}

namespace {

// Whether a start now goes the way the island's "Ligar" goes: with the signed-in session's
// ticket, or with the server the environment names.
bool login_start_ready(platform::App& app) {
  const RuntimeOverride runtime = app.state<Runtime>().copy();
  const platform::Environment& env = app.services().env();
  const auto server_env = env.var("VQ_SERVER_URL");
  const bool from_env = server_env && !is_blank(*server_env);
  return from_env || env.var("VQ_FORCE_ENV").has_value() ||
         ticket_wanted(runtime.signed_in, runtime.token, false, false);
}

void login_start(platform::App& app) {
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  if (engine_is_running(*record)) return;  // the user was quicker
  auto started = start_translation_pipeline(app, std::nullopt);
  if (started) return;
  // Shown on the island as a failed "Ligar" is; the log event comes last, as the end of it.
  if (!engine_is_running(*record)) set_engine_error(*record, started.error().text, "");
  log::warn(kEngineTarget, "[engine] não foi possível ligar ao abrir: {}", started.error().text);
  (void)emit_log_event(app, "não foi possível ligar ao abrir: " + started.error().text);
}

void login_start_when_ready(platform::App& app, int polls_left) {
  platform::Runtime& runtime = app.services().runtime();
  runtime.timers().after(polls_left == kAutoStartPolls ? kAutoStartDelay : kAutoStartPoll,
                         [&app, &runtime, polls_left] {
                           if (login_start_ready(app))
                             // The start blocks until the supervisor answers: it waits on the
                             // blocking pool.
                             return runtime.spawn_blocking([&app] { login_start(app); });
                           if (polls_left > 0) return login_start_when_ready(app, polls_left - 1);
                           log::info(kEngineTarget,
                                     "[engine] nada ligado ao abrir: ninguém entrou na conta");
                         });
}

}  // namespace

void auto_start_task(platform::App& app) {
  // A login start translates as the island's "Ligar" does, so it waits for the pages to hand
  // over the signed-in session: at 0.8 s they have not yet.
  login_start_when_ready(app, kAutoStartPolls);
}

}  // namespace tolvera
