#include "engine/engine_start.hpp"

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "engine/call_voice.hpp"
#include "engine/event_task.hpp"
#include "engine/fanout.hpp"
#include "engine/identity.hpp"
#include "engine/run_plan.hpp"
#include "engine/session/session.hpp"
#include "engine/status.hpp"
#include "engine/stop.hpp"
#include "engine/ticket.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "settings/device_names.hpp"
#include "settings/hello.hpp"

namespace tolvera {
namespace {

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
  std::function<std::shared_ptr<FaceLanes>()> faceLanes;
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
                                                    .face_lanes = args.faceLanes,
                                                    .call_switches = args.switches});
    rt::TaskHandle task =
        spawn(SessionConfig{args.serverUrl, args.hello, "out", args.tickets}, std::move(io));
    return CallVoiceSession{std::move(task), [stop, relay] {
                              relay->cancel();
                              stop->raise();
                            }};
  };
}

// Waits for the supervisor's one message, its closing, the limit, or a cancel (nullopt).
std::optional<AudioStartReply> wait_audio_reply(AudioReplyReceiver& reply, platform::Timers& timers,
                                                const rt::StopReceiver& cancel) {
  struct Wait {
    Mutex mutex;
    std::condition_variable cv;
    bool ready TOLVERA_GUARDED_BY(mutex) = false;
    bool timedOut TOLVERA_GUARDED_BY(mutex) = false;
    bool cancelled TOLVERA_GUARDED_BY(mutex) = false;
  };
  auto wait = std::make_shared<Wait>();
  auto id = timers.after(kAudioReplyLimit, [wait] {
    MutexLock lock(wait->mutex);
    wait->timedOut = true;
    wait->cv.notify_all();
  });
  rt::StopWait cancelWait = cancel.on_stop([wait] {
    MutexLock lock(wait->mutex);
    wait->cancelled = true;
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
      MutexLock lock(wait->mutex);
      wait->ready = true;
      wait->cv.notify_all();
    });
    MutexLock lock(wait->mutex);
    lock.wait(wait->cv, [&]() TOLVERA_REQUIRES(wait->mutex) {
      return wait->ready || wait->timedOut || wait->cancelled;
    });
    if (wait->ready) {
      wait->ready = false;
      continue;
    }
    const bool cancelled = wait->cancelled;
    lock.unlock();
    reply.on_ready([] {});
    if (cancelled) {
      timers.cancel(id);
      return std::nullopt;
    }
    return std::unexpected(
        fmt::format("a thread de áudio não respondeu em {} s", kAudioReplyLimit.count()));
  }
}

// What a run is built from.
struct RunInputs {
  const std::shared_ptr<EngineRecord>& record;
  const RunDeps& deps;
  const Settings& settings;
  const RunPlan& plan;
  const std::optional<RunTicketSource>& ticket;
  const std::optional<SalaJoin>& join;
};

// Builds one run as its plan says. Unless committed, what it built is released when it goes:
// the stop signal first, then the call voice, push-to-talk, and the run's channels and tasks
// with the rest of it.
class RunBuilder {
 public:
  RunBuilder(RunInputs in, std::string session_id)
      : RunBuilder(in, std::move(session_id), rt::stop_signal_new(), engine_event_channel()) {}
  ~RunBuilder() { release(); }
  RunBuilder(const RunBuilder&) = delete;
  RunBuilder& operator=(const RunBuilder&) = delete;

  // Every session and task of the run, and push-to-talk, in the plan's order.
  void build();
  // Starts the audio supervisor with what was built and waits for its answer; nullopt when
  // `cancel` came first.
  std::optional<std::expected<void, std::string>> start_audio(const rt::StopReceiver& cancel);
  // Tears down what was built; once.
  void release();
  // Hands the run over; nothing is released after.
  Engine commit();

  const std::optional<FaceLinkRequest>& face_link() const { return faceLink_; }

 private:
  RunBuilder(RunInputs in, std::string session_id, std::pair<rt::StopSender, rt::StopReceiver> stop,
             std::pair<EngineEventSender, EngineEventReceiver> events);

  SessionIo session_io(FrameReceiver frames, PlaybackQueuePtr playback, PlaybackQueuePtr copy,
                       bool lip_sync) const;
  void spawn_session(std::string direction, nlohmann::json hello, SessionIo io,
                     std::shared_ptr<TicketSource> tickets);
  bool link_face(const nlohmann::json& hello);
  void build_call_voice();
  void build_room();
  void build_out();
  void build_call_capture();
  void arm_ptt();
  AudioThreadCtx audio_ctx();

  RunInputs in_;
  EngineRecord& record_;
  const platform::Environment& env_;
  rt::StopReceiver stopReceiver_;
  EngineEventSender eventSender_;
  EngineEventReceiver eventReceiver_;
  Engine run_;
  std::shared_ptr<TicketSource> directTickets_;
  EchoRefRingPtr echoRef_;
  std::optional<CaptureHandle> micHandle_;
  std::optional<CaptureHandle> callHandle_;
  std::optional<FrameReceiver> outFrames_;  // the "out" session's input
  std::optional<FaceLinkRequest> faceLink_;
  std::optional<rt::StopSender> controlSender_;
  std::optional<AudioReplyReceiver> replyReceiver_;
  bool done_ = false;  // committed or released
};

RunBuilder::RunBuilder(RunInputs in, std::string session_id,
                       std::pair<rt::StopSender, rt::StopReceiver> stop,
                       std::pair<EngineEventSender, EngineEventReceiver> events)
    : in_(in),
      record_(*in.record),
      env_(record_.app.services().env()),
      stopReceiver_(std::move(stop.second)),
      eventSender_(std::move(events.first)),
      eventReceiver_(std::move(events.second)),
      run_(std::move(stop.first)) {
  const Settings& settings = in.settings;
  run_.sessionId = std::move(session_id);
  run_.roomJoin = in.join;
  run_.originalMode = in.plan.original;
  run_.lowerOriginal = in.plan.lowerOriginal;
  if (in.plan.tickets) {
    TicketRequest request;
    request.room = run_.sessionId;
    request.visibility = settings.roomVisibility;
    request.purpose = in.ticket->purpose;
    directTickets_ = session_ticket_source(in.deps, *in.ticket, std::move(request));
  }
  if (in.plan.lowerOriginal) {
    record_.originalLevel.store(original_audio_level(settings));
    playback_queue_set_closed(*run_.inQueue, settings.hearOriginal);
  }
  if (settings.firstTest) {
    {
      MutexLock lock(record_.firstTestRecording->mutex);
      record_.firstTestRecording->samples.clear();
    }
    playback_queue_attach_recording(*run_.monitorQueue, record_.firstTestRecording);
  }
  EarGains ears = ear_gains(settings.monitor.volume, settings.monitor.ear);
  run_.monitorGains = output_gains_new(settings.monitor.enabled, ears.left, ears.right);
  const CaptureConfigs capture = capture_configs(settings);
  run_.micFlags = capture_flags_new(capture.mic);
  run_.callFlags = capture_flags_new(capture.call);
  echoRef_ = echo_ref_ring_new();
}

SessionIo RunBuilder::session_io(FrameReceiver frames, PlaybackQueuePtr playback,
                                 PlaybackQueuePtr copy, bool lip_sync) const {
  return SessionIo{.frames = std::move(frames),
                   .playback = std::move(playback),
                   .events = eventSender_,
                   .stop = stopReceiver_,
                   .copy = std::move(copy),
                   .room_tracks = nullptr,
                   .control = std::nullopt,
                   .hears = nullptr,
                   .speaks = nullptr,
                   .lip_sync = lip_sync,
                   .face_lanes = lip_sync ? in_.deps.faceLanes : nullptr,
                   .call_switches = record_.callSwitches};
}

void RunBuilder::spawn_session(std::string direction, nlohmann::json hello, SessionIo io,
                               std::shared_ptr<TicketSource> tickets) {
  SessionConfig config{in_.settings.serverUrl, std::move(hello), std::move(direction),
                       std::move(tickets)};
  run_.tasks.push_back(
      in_.deps.spawnSession(std::move(config), std::make_shared<SessionIo>(std::move(io))));
}

// A translated "out" voice gets a face when tickets name the account and it has a language.
bool RunBuilder::link_face(const nlohmann::json& hello) {
  auto dst = hello.is_object() ? hello.find("dst") : hello.end();
  if (!in_.ticket || dst == hello.end() || !dst->is_string() ||
      dst->get_ref<const std::string&>().empty())
    return false;
  faceLink_ = FaceLinkRequest{dst->get<std::string>(), in_.ticket->webBase, in_.ticket->app,
                              run_.outQueue, run_.monitorQueue};
  if (in_.deps.setFaceLink) in_.deps.setFaceLink(*faceLink_);
  return true;
}

void RunBuilder::build() {
  if (in_.plan.callVoice) build_call_voice();
  if (in_.plan.roomSession) build_room();
  if (in_.plan.mic == MicFeed::PlaybackFeed) {
    auto [sender, receiver] = frame_channel_new();
    micHandle_ = CaptureHandle{std::move(sender), run_.micFlags, run_.micMeters, nullptr, {}};
    run_.tasks.push_back(playback_feed_task(*in_.deps.runtime, std::move(receiver), run_.outQueue));
  }
  if (in_.plan.outSession) build_out();
  build_call_capture();

  TrayNotifierPtr tray = *record_.tray.lock();
  run_.tasks.push_back(engine_event_task(record_.app, std::move(eventReceiver_), tray, in_.record));
  if (in_.plan.ptt) arm_ptt();
}

void RunBuilder::build_call_voice() {
  nlohmann::json hello = build_server_hello(env_, in_.settings, "out");
  const bool lipSync = link_face(hello);
  run_.callVoice = call_voice_state_new(
      call_voice_factory(in_.deps, CallVoiceSessionArgs{.serverUrl = in_.settings.serverUrl,
                                                        .hello = std::move(hello),
                                                        .outQueue = run_.outQueue,
                                                        .monitorQueue = run_.monitorQueue,
                                                        .events = eventSender_,
                                                        .runStop = stopReceiver_,
                                                        .tickets = directTickets_,
                                                        .switches = record_.callSwitches,
                                                        .lipSync = lipSync,
                                                        .faceLanes = in_.deps.faceLanes}),
      eventSender_, run_.micFlags, run_.outQueue, in_.deps.clock);
}

void RunBuilder::build_room() {
  const SalaJoin& join = *in_.join;
  const RunPlan& plan = in_.plan;
  run_.roomTracks = std::make_shared<RoomTracks>(kRoomTrackCount);
  auto [roomSender, roomReceiver] = frame_channel_new();
  if (plan.roomParticipant) {
    auto [sender, receiver] = frame_channel_new();
    micHandle_ = CaptureHandle{std::move(sender),
                               run_.micFlags,
                               run_.micMeters,
                               plan.micGatesOnOut ? run_.outQueue : nullptr,
                               {}};
    FanoutOutputs outputs{std::move(roomSender), std::nullopt, run_.callVoice,
                          plan.fanoutCable ? run_.outQueue : nullptr};
    if (plan.fanoutOut) {
      auto [outSender, outReceiver] = frame_channel_new();
      outputs.extra = std::move(outSender);
      outFrames_ = std::move(outReceiver);
    }
    run_.tasks.push_back(
        mic_frame_fanout_task(*in_.deps.runtime, std::move(receiver), std::move(outputs)));
  } else if (plan.keepRoomFrames) {
    run_.roomFrames = std::move(roomSender);
  }

  std::shared_ptr<TicketSource> roomTickets;
  if (plan.tickets) {
    TicketRequest request;
    request.room = join.room;
    request.role = plan.roomParticipant ? "participant" : "listener";
    request.join = true;
    roomTickets = session_ticket_source(in_.deps, *in_.ticket, std::move(request));
  }
  nlohmann::json hello =
      room_hello(join, in_.settings, participant_id(in_.settings.sessionId, new_uuid_v4()));
  auto [roomControl, roomControlReceiver] = session_control_channel();
  run_.roomControl = std::move(roomControl);
  run_.roomHears = std::make_shared<SharedText>(join.hears);
  // The room's speech plays on the tracks; the session's own queue is played by nothing.
  SessionIo io = session_io(std::move(roomReceiver), playback_queue_new(), nullptr, false);
  io.room_tracks = run_.roomTracks;
  io.control = std::move(roomControlReceiver);
  io.hears = run_.roomHears;
  io.speaks = std::make_shared<SharedText>();
  spawn_session("room", std::move(hello), std::move(io), std::move(roomTickets));
}

void RunBuilder::build_out() {
  if (in_.plan.mic == MicFeed::OutSession) {
    auto [sender, receiver] = frame_channel_new();
    micHandle_ = CaptureHandle{std::move(sender), run_.micFlags, run_.micMeters, run_.outQueue, {}};
    outFrames_ = std::move(receiver);
  }
  nlohmann::json hello = build_server_hello(env_, in_.settings, "out");
  if (!run_.sessionId.empty()) hello["room"] = run_.sessionId;
  const bool lipSync = link_face(hello);
  spawn_session("out", std::move(hello),
                session_io(std::move(*outFrames_), run_.outQueue, run_.monitorQueue, lipSync),
                directTickets_);
}

void RunBuilder::build_call_capture() {
  if (in_.plan.call == CallFeed::None) return;
  std::vector<PlaybackQueuePtr> guard;
  if (in_.plan.callGuard != EchoGuard::None)
    guard = {run_.outQueue, run_.monitorQueue, run_.inQueue};
  if (in_.plan.callGuard == EchoGuard::OwnQueuesAndTracks && run_.roomTracks)
    guard.insert(guard.end(), run_.roomTracks->queues().begin(), run_.roomTracks->queues().end());
  auto [sender, receiver] = frame_channel_new();
  if (in_.plan.call == CallFeed::InSession) {
    callHandle_ = CaptureHandle{std::move(sender), run_.callFlags, run_.callMeters, run_.inQueue,
                                std::move(guard)};
    spawn_session("in", build_server_hello(env_, in_.settings, "in"),
                  session_io(std::move(receiver), run_.inQueue, nullptr, false), directTickets_);
    return;
  }
  callHandle_ =
      CaptureHandle{std::move(sender), run_.callFlags, run_.callMeters, nullptr, std::move(guard)};
  run_.tasks.push_back(call_voice_task(*in_.deps.runtime, std::move(receiver), run_.callVoice));
}

void RunBuilder::arm_ptt() {
  run_.micFlags->pttEnabled.store(true);
  run_.micFlags->pttActive.store(false);
  run_.micFlags->pttHoldUntilMs.store(0);
  if (in_.deps.armPtt)
    run_.ptt = in_.deps.armPtt(in_.settings, run_.micFlags, eventSender_, run_.diagnostics);
}

AudioThreadCtx RunBuilder::audio_ctx() {
  AudioThreadCtx ctx(eventSender_);
  ctx.settings = in_.settings;
  ctx.micHandle = std::move(micHandle_);
  ctx.callHandle = std::move(callHandle_);
  ctx.outQueue = run_.outQueue;
  ctx.outGains = run_.cableGains;
  ctx.phones = PhonesRun{
      .inQueue = run_.inQueue,
      .monitorQueue = run_.monitorQueue,
      .monitorGains = run_.monitorGains,
      .phonesQueue = nullptr,
      .phonesGains = run_.supervisorGains,
      .echoRef = echoRef_,
      .loopRef = run_.diagnostics->loopRef,
      .trackQueues = run_.roomTracks ? run_.roomTracks->queues() : std::vector<PlaybackQueuePtr>{},
      .trackGains = run_.roomTracks ? run_.roomTracks->gains() : std::vector<OutputGainsPtr>{}};
  ctx.roomTracks = run_.roomTracks;
  ctx.callCaptureOptional = in_.plan.call == CallFeed::CallVoice;
  ctx.status = run_.diagnostics;
  ctx.callSwitches = record_.callSwitches;
  ctx.callAppPid = record_.processCaptureTarget;
  ctx.inAppPlayback = record_.callPath;
  ctx.autoCallSource = run_.lowerOriginal;
  return ctx;
}

std::optional<std::expected<void, std::string>> RunBuilder::start_audio(
    const rt::StopReceiver& cancel) {
  AudioThreadCtx ctx = audio_ctx();
  auto [controlSender, controlReceiver] = rt::stop_signal_new();
  auto [replySender, replyReceiver] = rt::unbounded_channel<AudioStartReply>();
  controlSender_.emplace(std::move(controlSender));
  replyReceiver_.emplace(std::move(replyReceiver));
  auto thread =
      in_.deps.startAudio(std::move(ctx), std::move(controlReceiver), std::move(replySender));
  if (!thread) return std::unexpected(fmt::format("thread de áudio: {}", thread.error()));
  run_.audioThread = std::move(*thread);
  run_.audioControl = std::make_shared<rt::StopSender>(std::move(*controlSender_));
  std::optional<AudioStartReply> answer =
      wait_audio_reply(*replyReceiver_, *in_.deps.timers, cancel);
  if (!answer) return std::nullopt;
  if (!*answer) return std::unexpected(std::move(answer->error()));
  return std::expected<void, std::string>{};
}

void RunBuilder::release() {
  if (std::exchange(done_, true)) return;
  run_.stop.raise();
  engine_clear_face_link(record_);
  if (run_.callVoice) call_voice_stop(*run_.callVoice);
  if (record_.env.clear_ptt_hook) record_.env.clear_ptt_hook();
  run_.micFlags->pttEnabled.store(false);
  run_.micFlags->pttActive.store(false);
  { Engine drop = std::move(run_); }
}

Engine RunBuilder::commit() {
  done_ = true;
  return std::move(run_);
}

std::expected<void, StartError> start_failed(EngineRecord& record, RunBuilder& builder,
                                             std::string text) {
  builder.release();
  std::string code =
      text.starts_with("microfone") || text.starts_with("sem microfone") ? "mic_unavailable" : "";
  log::error(kEngineTarget, "[engine] falha ao iniciar: {}", text);
  set_engine_error(record, text, code);
  return std::unexpected(StartError{StartErrorKind::AudioThread, std::move(text)});
}

// A start's cancel signal, listed on the record while the start waits for its audio thread.
class StartCancel {
 public:
  explicit StartCancel(EngineRecord& record) : record_(record) {
    auto [sender, receiver] = rt::stop_signal_new();
    sender_ = std::make_shared<rt::StopSender>(std::move(sender));
    receiver_.emplace(std::move(receiver));
    record_.startCancels.lock()->push_back(sender_);
  }
  ~StartCancel() { std::erase(*record_.startCancels.lock(), sender_); }
  StartCancel(const StartCancel&) = delete;
  StartCancel& operator=(const StartCancel&) = delete;

  // Only a raise cancels: the sender lives as long as this.
  const rt::StopReceiver& receiver() const { return *receiver_; }

 private:
  EngineRecord& record_;
  std::shared_ptr<rt::StopSender> sender_;
  std::optional<rt::StopReceiver> receiver_;
};

// Stores the built run; a run a concurrent start stored first is released in place.
void store_run(EngineRecord& record, const RunDeps& deps, RunBuilder& builder, bool ptt_armed) {
  Engine run = builder.commit();
  const std::shared_ptr<HotkeyState> ptt = run.ptt;
  std::optional<Engine> replaced;
  {
    MutexLock lock(record.engineMutex);
    if (record.run) replaced.emplace(std::move(*record.run));
    record.run.emplace(std::move(run));
    // A racing start or stop may have taken the hook since this run armed it; stops and
    // failed starts hand it to the stored run under this lock too.
    if (ptt && deps.rearmPtt) deps.rearmPtt(ptt);
  }
  if (!replaced) return;
  engine_release_run(record, std::move(*replaced));
  // The released run may have claimed the process-wide face link and push-to-talk after
  // this one did: they go back to the stored run.
  if (!builder.face_link())
    engine_clear_face_link(record);
  else if (deps.setFaceLink)
    deps.setFaceLink(*builder.face_link());
  if (!ptt_armed && record.env.clear_ptt_hook) record.env.clear_ptt_hook();
}

}  // namespace

std::expected<void, StartError> engine_start(const std::shared_ptr<EngineRecord>& record_ptr,
                                             const RunDeps& deps, Settings settings,
                                             std::optional<RunTicketSource> ticket,
                                             std::optional<SalaJoin> join) {
  EngineRecord& record = *record_ptr;
  if (engine_is_running(record)) return {};

  // Checks: nothing is published when they fail.
  auto checked = start_checks(settings, ticket.has_value(), join);
  if (!checked) return std::unexpected(checked.error());
  if (*checked == RunKind::Original) ticket.reset();
  const RunPlan plan = plan_run(*checked, settings, join, ticket.has_value());

  std::optional<std::string> pending = record.begin_run(
      plan.ownSession ? session_fingerprint(record.app.services().env(), settings) : std::string(),
      settings.firstTest, plan.ownSession);
  std::string sessionId;
  if (plan.ownSession) sessionId = pending && !pending->empty() ? *pending : new_session_id();

  RunBuilder builder(RunInputs{record_ptr, deps, settings, plan, ticket, join},
                     std::move(sessionId));
  builder.build();
  StartCancel cancel(record);
  auto started = builder.start_audio(cancel.receiver());
  if (!started) {
    // The exit came first: the run goes through a stop like any other, so its sessions'
    // goodbyes are waited for.
    log::info(kEngineTarget, "[engine] início cancelado pela saída");
    store_run(record, deps, builder, plan.ptt);
    engine_stop(record);
    return {};
  }
  if (!*started) return start_failed(record, builder, std::move(started->error()));
  store_run(record, deps, builder, plan.ptt);
  set_engine_phase(record, EnginePhase::Running);

  const bool serverError = record.lastServerError.lock()->has_value();
  if (serverError) {
    engine_stop(record);
  } else if (plan.lowerOriginal && deps.duckOneToOneStart) {
    // A plain run with "in" ducks the calling application while it lasts.
    deps.duckOneToOneStart(record);
  }
  return {};
}

}  // namespace tolvera
