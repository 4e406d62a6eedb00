#include "engine/engine_start.hpp"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/call_voice.hpp"
#include "settings/device_names.hpp"
#include "engine/event_task.hpp"
#include "engine/fanout.hpp"
#include "engine/identity.hpp"
#include "engine/status.hpp"
#include "engine/stop.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "engine/session/session.hpp"
#include "settings/hello.hpp"
#include "base/text.hpp"
#include "engine/ticket.hpp"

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

// What every "out" session of the call voice starts with.
struct CallVoiceSessionArgs {
  std::string serverUrl;
  nlohmann::json hello;
  PlaybackQueuePtr outQueue;
  PlaybackQueuePtr monitorQueue;
  EngineEventSender events;
  rt::StopReceiver runStop;
  std::shared_ptr<TicketSource> tickets;
  CallSwitchesPtr switches;
  bool lipSync = false;
};

// The call voice's "out" sessions. Each has a stop of its own, raised when the call voice
// ends the session (switching to the original voice) or when the run stops.
CallVoiceSessionFactory call_voice_factory(const RunDeps& deps, CallVoiceSessionArgs args) {
  return [spawn = deps.spawnSession, args = std::move(args)](FrameReceiver frames) {
    auto [stopSender, stopReceiver] = rt::stop_signal_new();
    auto stop = std::make_shared<rt::StopSender>(std::move(stopSender));
    auto relay = std::make_shared<rt::StopWait>(args.runStop.on_stop([stop] { stop->raise(); }));
    auto io = std::make_shared<SessionIo>(SessionIo{.frames = std::move(frames),
                                                    .playback = args.outQueue,
                                                    .events = args.events,
                                                    .stop = std::move(stopReceiver),
                                                    .copy = args.monitorQueue,
                                                    .room_tracks = nullptr,
                                                    .control = std::nullopt,
                                                    .hears = nullptr,
                                                    .speaks = nullptr,
                                                    .lip_sync = args.lipSync,
                                                    .face_lanes = {},
                                                    .call_switches = args.switches});
    rt::TaskHandle task =
        spawn(SessionConfig{args.serverUrl, args.hello, "out", args.tickets}, std::move(io));
    return CallVoiceSession{std::move(task), [stop, relay] {
                              relay->cancel();
                              stop->raise();
                            }};
  };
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
      MutexLock lock(record.firstTestRecording->mutex);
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
  std::optional<FrameReceiver> outFrames;  // the "out" session's input
  std::optional<FaceLinkRequest> faceLink;
  bool callVoiceCapture = false;
  bool pttArmed = false;

  auto session_io = [&](FrameReceiver frames, PlaybackQueuePtr playback, PlaybackQueuePtr copy,
                        bool lipSync) {
    return SessionIo{.frames = std::move(frames),
                     .playback = std::move(playback),
                     .events = eventSender,
                     .stop = stopReceiver,
                     .copy = std::move(copy),
                     .room_tracks = nullptr,
                     .control = std::nullopt,
                     .hears = nullptr,
                     .speaks = nullptr,
                     .lip_sync = lipSync,
                     .face_lanes = {},
                     .call_switches = record.callSwitches};
  };
  auto spawn_session = [&](std::string direction, nlohmann::json hello, SessionIo io,
                           std::shared_ptr<TicketSource> tickets) {
    SessionConfig config{settings.serverUrl, std::move(hello), std::move(direction),
                         std::move(tickets)};
    run.tasks.push_back(
        deps.spawnSession(std::move(config), std::make_shared<SessionIo>(std::move(io))));
  };
  // A translated "out" voice gets a face when tickets name the account and it has a language.
  auto link_face = [&](const nlohmann::json& hello) {
    auto dst = hello.is_object() ? hello.find("dst") : hello.end();
    if (!ticket || dst == hello.end() || !dst->is_string() ||
        dst->get_ref<const std::string&>().empty())
      return false;
    faceLink = FaceLinkRequest{dst->get<std::string>(), ticket->webBase, ticket->app, run.outQueue,
                               run.monitorQueue};
    if (deps.setFaceLink) deps.setFaceLink(*faceLink);
    return true;
  };

  if (join) {
    if (participant && join->callVoice == "auto" && settings.translateOut) {
      nlohmann::json hello = build_server_hello(env, settings, "out");
      const bool lipSync = link_face(hello);
      run.callVoice = call_voice_state_new(
          call_voice_factory(deps, CallVoiceSessionArgs{.serverUrl = settings.serverUrl,
                                                        .hello = std::move(hello),
                                                        .outQueue = run.outQueue,
                                                        .monitorQueue = run.monitorQueue,
                                                        .events = eventSender,
                                                        .runStop = stopReceiver,
                                                        .tickets = directTickets,
                                                        .switches = record.callSwitches,
                                                        .lipSync = lipSync}),
          eventSender, run.micFlags, run.outQueue, deps.clock);
    }
    run.roomTracks = std::make_shared<RoomTracks>(kRoomTrackCount);
    auto [roomSender, roomReceiver] = frame_channel_new();
    if (participant) {
      // "original": the call hears the microphone itself, through the cable's queue.
      const bool cableVoice = join->callVoice == "original";
      auto [sender, receiver] = frame_channel_new();
      micHandle = CaptureHandle{
          std::move(sender), run.micFlags, run.micMeters, cableVoice ? nullptr : run.outQueue, {}};
      FanoutOutputs outputs{std::move(roomSender), std::nullopt, run.callVoice,
                            cableVoice ? run.outQueue : nullptr};
      if (settings.translateOut && !run.callVoice) {
        auto [outSender, outReceiver] = frame_channel_new();
        outputs.extra = std::move(outSender);
        outFrames = std::move(outReceiver);
      }
      run.tasks.push_back(
          mic_frame_fanout_task(*deps.runtime, std::move(receiver), std::move(outputs)));
    } else {
      run.roomFrames = std::move(roomSender);
    }

    std::shared_ptr<TicketSource> roomTickets;
    if (ticket) {
      TicketRequest request;
      request.room = join->room;
      request.role = participant ? "participant" : "listener";
      request.join = true;
      roomTickets = session_ticket_source(deps, *ticket, std::move(request));
    }
    nlohmann::json hello =
        room_hello(*join, settings, participant_id(settings.sessionId, new_uuid_v4()));
    auto [roomControl, roomControlReceiver] = session_control_channel();
    run.roomControl = std::move(roomControl);
    run.roomHears = std::make_shared<SharedText>();
    run.roomHears->text = join->hears;
    // The room's speech plays on the tracks; the session's own queue is played by nothing.
    SessionIo io = session_io(std::move(roomReceiver), playback_queue_new(), nullptr, false);
    io.room_tracks = run.roomTracks;
    io.control = std::move(roomControlReceiver);
    io.hears = run.roomHears;
    io.speaks = std::make_shared<SharedText>();
    spawn_session("room", std::move(hello), std::move(io), std::move(roomTickets));
  }
  if (original) {
    auto [sender, receiver] = frame_channel_new();
    micHandle = CaptureHandle{std::move(sender), run.micFlags, run.micMeters, nullptr, {}};
    run.tasks.push_back(playback_feed_task(*deps.runtime, std::move(receiver), run.outQueue));
  }
  if (settings.translateOut && !run.callVoice) {
    if (!outFrames) {
      auto [sender, receiver] = frame_channel_new();
      micHandle = CaptureHandle{std::move(sender), run.micFlags, run.micMeters, run.outQueue, {}};
      outFrames = std::move(receiver);
    }
    nlohmann::json hello = build_server_hello(env, settings, "out");
    if (!sessionId.empty()) hello["room"] = sessionId;
    const bool lipSync = link_face(hello);
    spawn_session("out", std::move(hello),
                  session_io(std::move(*outFrames), run.outQueue, run.monitorQueue, lipSync),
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
    spawn_session("in", build_server_hello(env, settings, "in"),
                  session_io(std::move(receiver), run.inQueue, nullptr, false), directTickets);
  } else if (run.callVoice && !callHandle) {
    // The call audio only tells whether somebody speaks in the call; the room's voices leak
    // into it like our own.
    auto [sender, receiver] = frame_channel_new();
    std::vector<PlaybackQueuePtr> guard{run.outQueue, run.monitorQueue, run.inQueue};
    if (run.roomTracks)
      guard.insert(guard.end(), run.roomTracks->queues().begin(), run.roomTracks->queues().end());
    callHandle =
        CaptureHandle{std::move(sender), run.callFlags, run.callMeters, nullptr, std::move(guard)};
    run.tasks.push_back(call_voice_task(*deps.runtime, std::move(receiver), run.callVoice));
    callVoiceCapture = true;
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
    if (deps.armPtt) run.ptt = deps.armPtt(settings, run.micFlags, eventSender, run.diagnostics);
    pttArmed = true;
  }

  AudioThreadCtx ctx(eventSender);
  ctx.settings = settings;
  ctx.micHandle = std::move(micHandle);
  ctx.callHandle = std::move(callHandle);
  ctx.outQueue = run.outQueue;
  ctx.outGains = run.cableGains;
  ctx.phones = PhonesRun{
      .inQueue = run.inQueue,
      .monitorQueue = run.monitorQueue,
      .monitorGains = run.monitorGains,
      .phonesQueue = nullptr,
      .phonesGains = run.supervisorGains,
      .echoRef = echoRef,
      .loopRef = run.diagnostics->loopRef,
      .trackQueues = run.roomTracks ? run.roomTracks->queues() : std::vector<PlaybackQueuePtr>{},
      .trackGains = run.roomTracks ? run.roomTracks->gains() : std::vector<OutputGainsPtr>{}};
  ctx.roomTracks = run.roomTracks;
  ctx.callCaptureOptional = callVoiceCapture;
  ctx.status = run.diagnostics;
  ctx.callSwitches = record.callSwitches;
  ctx.callAppPid = record.processCaptureTarget;
  ctx.inAppPlayback = record.callPath;
  ctx.autoCallSource = run.lowerOriginal;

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

  // Stored: a run a concurrent start stored first is released in place.
  const std::shared_ptr<HotkeyState> ptt = run.ptt;
  std::optional<Engine> replaced;
  {
    std::lock_guard lock(record.engineMutex);
    if (record.run) replaced.emplace(std::move(*record.run));
    record.run.emplace(std::move(run));
    // A racing start or stop may have taken the hook since this run armed it; stops and
    // failed starts hand it to the stored run under this lock too.
    if (ptt && deps.rearmPtt) deps.rearmPtt(ptt);
  }
  if (replaced) {
    engine_release_run(record, std::move(*replaced));
    // The released run may have claimed the process-wide face link and push-to-talk after
    // this one did: they go back to the stored run.
    if (!faceLink)
      engine_clear_face_link(record);
    else if (deps.setFaceLink)
      deps.setFaceLink(*faceLink);
    if (!pttArmed && record.env.clear_ptt_hook) record.env.clear_ptt_hook();
  }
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
