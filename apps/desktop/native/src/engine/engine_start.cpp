#include "engine/engine_start.hpp"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "call_voice.hpp"
#include "device_names.hpp"
#include "engine/event_task.hpp"
#include "engine/fanout.hpp"
#include "engine/identity.hpp"
#include "engine/status.hpp"
#include "engine/stop.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "session/session.hpp"
#include "settings/hello.hpp"
#include "text.hpp"
#include "ticket.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::engine";

// Everything a run has built before it is stored; dropping it tears the run down.
struct Building {
  explicit Building(Engine e) : run(std::move(e)) {}
  Engine run;
};

std::shared_ptr<TicketSource> session_ticket_source(const RunDeps& deps,
                                                    const RunTicketSource& source,
                                                    TicketRequest request) {
  auto out = std::make_shared<TicketSource>();
  request.web_base = source.webBase;
  request.legal_gate = source.fresh;
  out->request_template = std::move(request);
  out->credential_reader = deps.credentialReader;
  platform::Runtime* runtime = deps.runtime;
  platform::Clock* clock = deps.clock;
  out->requester = [runtime, clock](TicketRequest r) {
    return request_session_ticket(*runtime, *clock, std::move(r));
  };
  out->unix_now = [clock] { return unix_time_s(*clock); };
  out->device_reader = [] { return std::string(); };
  return out;
}

// Waits for the supervisor's one message, its closing, or the limit.
AudioStartReply wait_audio_reply(AudioReplyReceiver& reply, platform::Timers& timers) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    bool timedOut = false;
  };
  auto wait = std::make_shared<Wait>();
  auto id = timers.after(kAudioReplyLimit, [wait] {
    std::lock_guard lock(wait->mutex);
    wait->timedOut = true;
    wait->cv.notify_all();
  });
  for (;;) {
    if (auto message = reply.try_recv()) {
      timers.cancel(id);
      return std::move(*message);
    }
    if (reply.is_closed()) {
      timers.cancel(id);
      return std::unexpected(std::string(kAudioNoReplyError));
    }
    reply.on_ready([wait] {
      std::lock_guard lock(wait->mutex);
      wait->ready = true;
      wait->cv.notify_all();
    });
    std::unique_lock lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->ready || wait->timedOut; });
    if (wait->ready) {
      wait->ready = false;
      continue;
    }
    lock.unlock();
    reply.on_ready([] {});
    return std::unexpected(
        fmt::format("a thread de áudio não respondeu em {} s", kAudioReplyLimit.count()));
  }
}

}  // namespace

std::expected<void, StartError> engine_start(const std::shared_ptr<EngineRecord>& record_ptr,
                                             const RunDeps& deps, Settings settings,
                                             std::optional<RunTicketSource> ticket,
                                             std::optional<SalaJoin> join) {
  EngineRecord& record = *record_ptr;
  if (engine_is_running(record)) return {};
  const platform::Environment& env = record.app.services().env();

  // Checks: nothing is published when they fail.
  auto checked = start_checks(settings, ticket.has_value(), join);
  if (!checked) return std::unexpected(checked.error());
  const RunKind kind = *checked;
  const bool original = kind == RunKind::Original;
  if (original) ticket.reset();
  const bool plain = kind == RunKind::Plain;
  const bool participant = kind == RunKind::RoomParticipant;
  const bool firstTest = settings.firstTest;

  // Reset the record for the new run.
  {
    std::lock_guard lock(record.roomMutex);
    record.participantId.clear();
    record.owner = false;
    record.roster.reset();
  }
  {
    std::lock_guard lock(record.fingerprintMutex);
    record.fingerprint = plain && !firstTest ? session_fingerprint(env, settings) : std::string();
  }
  record.firstTest.store(firstTest);
  record.generation.fetch_add(1);
  {
    std::lock_guard lock(record.serverErrorMutex);
    record.lastServerError.reset();
  }
  set_engine_phase(record, EnginePhase::Starting);
  record.listeners.store(0);

  std::string sessionId;
  if (plain && !firstTest) {
    std::optional<std::string> pending;
    {
      std::lock_guard lock(record.linkMutex);
      pending.swap(record.pendingLinkId);
    }
    sessionId = pending && !pending->empty() ? *pending : new_session_id();
  }

  // ---- build the run ----
  auto [stopSender, stopReceiver] = rt::stop_signal_new();
  Building b{Engine(std::move(stopSender))};
  Engine& run = b.run;
  run.sessionId = sessionId;
  run.roomJoin = join;
  run.originalMode = original;
  run.lowerOriginal = plain && settings.translateIn;

  std::shared_ptr<TicketSource> directTickets;
  if (ticket) {
    TicketRequest request;
    request.room = sessionId;
    request.visibility = settings.roomVisibility;
    request.purpose = ticket->purpose;
    directTickets = session_ticket_source(deps, *ticket, std::move(request));
  }

  record.callPath->store(false);
  record.processCaptureTarget->store(0);  // no process loopback on this platform
  record.inReady.store(false);
  record.otherSpeaking.store(false);
  {
    std::lock_guard lock(record.passthroughMutex);
    record.lastPassthrough.reset();
  }
  if (plain && settings.translateIn) {
    record.originalLevel.store(original_audio_level(settings));
    playback_queue_set_closed(*run.inQueue, settings.hearOriginal);
  }
  if (firstTest) {
    {
      std::lock_guard lock(record.firstTestRecording->mutex);
      record.firstTestRecording->samples.clear();
    }
    playback_queue_attach_recording(*run.monitorQueue, record.firstTestRecording);
  }
  EarGains ears = ear_gains(settings.monitor.volume, settings.monitor.ear);
  run.monitorGains = output_gains_new(settings.monitor.enabled, ears.left, ears.right);
  run.micFlags = capture_flags_new(settings.micAgc, settings.micGate, settings.gateMs);
  run.micFlags->noiseSuppression.store(settings.noiseSuppression);
  run.micFlags->echoCancel.store(settings.echoCancel);
  run.micFlags->raw.store(settings.micRaw);
  run.callFlags = capture_flags_new(false, settings.callGate, settings.gateMs);
  EchoRefRingPtr echoRef = echo_ref_ring_new();
  auto [eventSender, eventReceiver] = engine_event_channel();

  std::optional<CaptureHandle> micHandle;
  std::optional<CaptureHandle> callHandle;
  std::optional<FrameReceiver> micFrames;
  auto spawn_session = [&](std::string direction, nlohmann::json hello, FrameReceiver frames,
                           PlaybackQueuePtr playback, PlaybackQueuePtr copy,
                           std::shared_ptr<TicketSource> tickets) {
    auto io = std::make_shared<SessionIo>(SessionIo{.frames = std::move(frames),
                                                    .playback = std::move(playback),
                                                    .events = eventSender,
                                                    .stop = stopReceiver,
                                                    .copy = std::move(copy),
                                                    .room_tracks = nullptr,
                                                    .control = std::nullopt,
                                                    .hears = nullptr,
                                                    .speaks = nullptr,
                                                    .lip_sync = false,
                                                    .face_lanes = {},
                                                    .call_switches = record.callSwitches});
    SessionConfig config{settings.serverUrl, std::move(hello), std::move(direction),
                         std::move(tickets)};
    run.tasks.push_back(deps.spawnSession(std::move(config), std::move(io)));
  };

  if (original) {
    auto [sender, receiver] = frame_channel_new();
    micHandle = CaptureHandle{std::move(sender), run.micFlags, run.micMeters, nullptr, {}};
    run.tasks.push_back(playback_feed_task(*deps.runtime, std::move(receiver), run.outQueue));
  }
  if (join) {
    // Rooms need the room session and its tracks, which this build does not wire yet.
    log::warn(kLogTarget, "[sala] sala sem sessão de sala nesta versão");
  }
  if (settings.translateOut && !run.callVoice && !join) {
    if (!micHandle) {
      auto [sender, receiver] = frame_channel_new();
      micHandle = CaptureHandle{std::move(sender), run.micFlags, run.micMeters, run.outQueue, {}};
      micFrames = std::move(receiver);
    }
    nlohmann::json hello = build_server_hello(env, settings, "out");
    if (!sessionId.empty()) hello["room"] = sessionId;
    spawn_session("out", std::move(hello), std::move(*micFrames), run.outQueue, run.monitorQueue,
                  directTickets);
  }
  if (settings.translateIn) {
    auto [sender, receiver] = frame_channel_new();
    // Our own playback leaks into the call's sound unless the call is captured from our own
    // speaker, whose sound is exactly what we play.
    std::vector<PlaybackQueuePtr> guard;
    if (!is_own_speaker_ref(settings.callCapture))
      guard = {run.outQueue, run.monitorQueue, run.inQueue};
    callHandle = CaptureHandle{std::move(sender), run.callFlags, run.callMeters, run.inQueue,
                               std::move(guard)};
    spawn_session("in", build_server_hello(env, settings, "in"), std::move(receiver), run.inQueue,
                  nullptr, directTickets);
  }

  TrayNotifierPtr tray;
  {
    std::lock_guard lock(record.trayMutex);
    tray = record.tray;
  }
  run.tasks.push_back(engine_event_task(record.app, std::move(eventReceiver), tray, record_ptr));

  if (settings.activation == "ptt" && !settings.pttKeys.empty() &&
      (settings.translateOut || original || participant)) {
    run.micFlags->pttEnabled.store(true);
    run.micFlags->pttActive.store(false);
    run.micFlags->pttHoldUntilMs.store(0);
    if (deps.armPtt) deps.armPtt(settings, run.micFlags, eventSender);
  }

  AudioThreadCtx ctx(eventSender);
  ctx.settings = settings;
  ctx.micHandle = std::move(micHandle);
  ctx.callHandle = std::move(callHandle);
  ctx.outQueue = run.outQueue;
  ctx.outGains = run.cableGains;
  ctx.phones = PhonesRun{.inQueue = run.inQueue,
                         .monitorQueue = run.monitorQueue,
                         .monitorGains = run.monitorGains,
                         .phonesQueue = nullptr,
                         .phonesGains = run.supervisorGains,
                         .echoRef = echoRef,
                         .loopRef = run.diagnostics->loopRef,
                         .trackQueues = {},
                         .trackGains = {}};
  ctx.roomTracks = run.roomTracks;
  ctx.status = run.diagnostics;
  ctx.callSwitches = record.callSwitches;

  auto [controlSender, controlReceiver] = rt::stop_signal_new();
  auto [replySender, replyReceiver] = rt::unbounded_channel<AudioStartReply>();

  auto fail = [&](std::string text) -> std::expected<void, StartError> {
    // Clean-up order: stop signal, call voice, push-to-talk, channels, tasks, the rest.
    run.stop.raise();
    engine_clear_face_link(record);
    if (run.callVoice) call_voice_stop(*run.callVoice);
    if (record.env.clear_ptt_hook) record.env.clear_ptt_hook();
    run.micFlags->pttEnabled.store(false);
    run.micFlags->pttActive.store(false);
    { Building drop = std::move(b); }
    std::string code =
        text.starts_with("microfone") || text.starts_with("sem microfone") ? "mic_unavailable" : "";
    log::error(kLogTarget, "[engine] falha ao iniciar: {}", text);
    set_engine_error(record, text, code);
    return std::unexpected(StartError{StartErrorKind::AudioThread, std::move(text)});
  };

  auto thread = deps.startAudio(std::move(ctx), std::move(controlReceiver), std::move(replySender));
  if (!thread) return fail(fmt::format("thread de áudio: {}", thread.error()));
  run.audioThread = std::move(*thread);
  run.audioControl = std::make_shared<rt::StopSender>(std::move(controlSender));

  AudioStartReply answer = wait_audio_reply(replyReceiver, *deps.timers);
  if (!answer) return fail(std::move(answer.error()));

  // Stored: a run a concurrent start stored first is released as a stop would.
  std::optional<Engine> replaced;
  {
    std::lock_guard lock(record.engineMutex);
    if (record.run) replaced.emplace(std::move(*record.run));
    record.run.emplace(std::move(run));
  }
  if (replaced) engine_release_run(record, std::move(*replaced));
  set_engine_phase(record, EnginePhase::Running);

  bool serverError = false;
  {
    std::lock_guard lock(record.serverErrorMutex);
    serverError = record.lastServerError.has_value();
  }
  if (serverError) {
    engine_stop(record);
  } else if (plain && settings.translateIn && deps.duckOneToOneStart) {
    deps.duckOneToOneStart(record);
  }
  return {};
}

}  // namespace tolvera
