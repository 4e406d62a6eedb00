#include "engine/status.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "engine/call_voice.hpp"
#include "engine/server_message.hpp"

namespace tolvera {

// The field lists of the status and its nested records, in the order they are written. The
// alert's candidates are [name, level] pairs; an echo level that is no number is written 0.
// Written only: the status is never read back. Declared here, not in the header: a `json`
// namespace there would clash with the `using nlohmann::json` of files that include it.
const json::Record<EngineStatus>& json_record(std::type_identity<EngineStatus>);
const json::Record<SalaStatus>& json_record(std::type_identity<SalaStatus>);
const json::Record<AgentViewStatus>& json_record(std::type_identity<AgentViewStatus>);
const json::Record<MicAlert>& json_record(std::type_identity<MicAlert>);
const json::Record<MicIssue>& json_record(std::type_identity<MicIssue>);
const json::Record<MicQuality>& json_record(std::type_identity<MicQuality>);

namespace {

using json::field;

constexpr float kFrameS = 0.02f;
constexpr float kSampleRate = 16000.0f;

float frames_s(const std::atomic<uint64_t>& frames) {
  return static_cast<float>(frames.load(std::memory_order_relaxed)) * kFrameS;
}

float queue_s(const PlaybackQueuePtr& queue) {
  return queue ? static_cast<float>(playback_queue_len_now(*queue)) / kSampleRate : 0.0f;
}

uint64_t underruns_of(const PlaybackQueuePtr& queue) {
  return queue ? queue->underruns.load(std::memory_order_relaxed) : 0;
}

AgentViewStatus agent_view_status(AgentViewState& view, const platform::Clock& clock) {
  AgentViewStatus status;
  {
    MutexLock lock(view.lastSentMutex);
    if (view.lastSent) {
      const auto ago = clock.now() - *view.lastSent;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ago).count();
      status.lastAgoS = static_cast<uint32_t>(std::max<int64_t>(secs, 0));
    }
  }
  status.everyS = view.everyS.load();
  status.enabled = view.enabled.load();
  {
    MutexLock lock(view.sourceMutex);
    if (view.source == 0) status.source = "window";
    if (view.source == 1) status.source = "monitor";
    status.sent = view.sent;
    status.failed = view.failed;
  }
  status.stale =
      status.enabled && status.failed >= 3 &&
      (!status.lastAgoS || static_cast<uint64_t>(*status.lastAgoS) >= 3ull * status.everyS);
  return status;
}

void fill_sala(EngineRecord& record, const Engine& run, EngineStatus& status) {
  const SalaJoin& join = *run.roomJoin;
  SalaStatus sala;
  {
    auto room = record.room.lock();
    sala.participantId = room->participantId;
    sala.owner = room->owner;
    sala.roster = room->roster;
  }
  if (sala.roster) sala.agentEveryS = read_server_fields(*sala.roster).vision.everyS;
  sala.agentSees = sala.agentEveryS.has_value();
  sala.room = join.room;
  sala.role = join.role == "listener" ? "listener" : "participant";
  sala.speaks = join.speaks;
  sala.hears = join.hears;
  if (run.callVoice) {
    sala.callVoice = run.callVoice->original.load() ? "original" : "translated";
    sala.callVoiceAuto = true;
    sala.callSpeech = run.callVoice->speech.load();
  } else {
    sala.callVoice = join.callVoice == "original" ? "original" : "translated";
  }
  if (!sala.owner) sala.owner = join.owner;
  size_t largest = 0;
  if (run.roomTracks) {
    for (const auto& queue : run.roomTracks->queues()) {
      if (!queue) continue;
      const size_t len = playback_queue_len_now(*queue);
      largest = std::max(largest, len);
      if (len > 0) sala.roomVoicePlaying = true;
    }
  }
  sala.bufferedS = static_cast<float>(largest) / kSampleRate;
  sala.callDucked = record.env.call_ducked ? record.env.call_ducked() : false;
  sala.agentView = agent_view_status(*record.agentView, *record.env.clock);
  status.sala = std::move(sala);
  if (run.roomTracks) {
    for (const auto& queue : run.roomTracks->queues()) status.underruns += underruns_of(queue);
  }
}

void fill_running(EngineRecord& record, const Engine& run, EngineStatus& status) {
  const RunDiagnostics& diag = *run.diagnostics;
  status.warnings = diag.warnings.get();
  for (auto& warning : diag.runWarnings.get()) status.warnings.push_back(std::move(warning));
  status.wiring = diag.wiring.get();
  status.defaultInput = diag.defaultInput.get();
  status.defaultOutput = diag.defaultOutput.get();
  status.micInUse = diag.micInUse.get();
  status.phonesInUse = diag.phonesInUse.get();
  status.cableInUse = diag.cableInUse.get();
  status.alert = diag.alert.get();
  status.micIssue = diag.micIssue.get();

  CaptureMeters& mic = *run.micMeters;
  const CaptureMeters& call = *run.callMeters;
  status.micLevel = mic.peak.load(std::memory_order_relaxed);
  status.micRms = mic.heldRms.load(std::memory_order_relaxed);
  status.micSilent = mic.silent.load(std::memory_order_relaxed);
  status.micVoice = mic.voice.load(std::memory_order_relaxed);
  status.micPoor = mic.poor.load(std::memory_order_relaxed);
  status.callLevel = call.peak.load(std::memory_order_relaxed);
  // A stored level of exactly +0.0 means the meters have not measured yet.
  const float mic_db = mic.micDb.load(std::memory_order_relaxed);
  uint32_t bits = 0;
  std::memcpy(&bits, &mic_db, sizeof bits);
  if (bits != 0) {
    status.micDb = mic_db;
    status.micPeakDb = mic.micPeakDb.load(std::memory_order_relaxed);
    status.micClip = mic.clip.load(std::memory_order_relaxed);
  }

  if (const EchoStats* echo = mic.echoStats.get()) {
    status.echoCancel = echo->on.load(std::memory_order_relaxed);
    const float removed = echo->removedDb.load(std::memory_order_relaxed);
    status.echoRemovedDb = std::isfinite(removed) ? removed : 0.0f;
    const float far = echo->farActiveS.load(std::memory_order_relaxed);
    const float cancelled = echo->cancelledS.load(std::memory_order_relaxed);
    status.speakerEcho = status.echoCancel && far >= 4.0f && cancelled >= 0.5f * far;
  }
  status.micQuality = capture_meters_quality(mic);

  status.outBufferedS = queue_s(run.outQueue);
  status.inBufferedS = queue_s(run.inQueue);
  status.outSentS = frames_s(mic.sent);
  status.inSentS = frames_s(call.sent);
  status.outMutedS = frames_s(mic.gated);
  status.inMutedS = frames_s(call.gated);
  status.droppedFrames =
      mic.dropped.load(std::memory_order_relaxed) + call.dropped.load(std::memory_order_relaxed);
  status.underruns =
      underruns_of(run.outQueue) + underruns_of(run.inQueue) + underruns_of(run.monitorQueue);

  const CaptureFlags& flags = *run.micFlags;
  status.pttEnabled = run.ptt != nullptr;
  const uint64_t hold_until = flags.pttHoldUntilMs.load(std::memory_order_relaxed);
  status.pttActive = !flags.pttEnabled.load(std::memory_order_relaxed) ||
                     flags.pttActive.load(std::memory_order_relaxed) ||
                     (hold_until != 0 && hold_until > platform::unix_time_ms(*record.env.clock));
  status.heldS = frames_s(mic.pttMuted);
  status.micMuted = flags.muted.load(std::memory_order_relaxed);
  status.micMutedS = frames_s(mic.mutedFrames);

  status.room = run.sessionId;
  status.listeners = record.listeners.load(std::memory_order_relaxed);
  status.passthrough = run.originalMode;
  status.originalLowered =
      run.lowerOriginal && (record.env.call_ducked ? record.env.call_ducked() : false);

  if (run.roomJoin) fill_sala(record, run, status);
}

// Each candidate is a [name, level] pair.
void write_candidates(std::string& out, const std::vector<MicAlertCandidate>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    json_write_string(out, list[i].name);
    out.push_back(',');
    json_write_f32(out, list[i].level);
    out.push_back(']');
  }
  out.push_back(']');
}

json::Value candidates_value(const std::vector<MicAlertCandidate>& list) {
  json::Value out = json::Value::array();
  for (const auto& c : list) out.push_back(json::Value::array({c.name, json::f32_value(c.level)}));
  return out;
}

float finite_or_zero(float v) {
  return std::isfinite(v) ? v : 0.0f;
}
void write_finite(std::string& out, const float& v) {
  json_write_f32(out, finite_or_zero(v));
}
json::Value finite_value(const float& v) {
  return json::f32_value(finite_or_zero(v));
}

}  // namespace

const json::Record<MicAlert>& json_record(std::type_identity<MicAlert>) {
  using A = MicAlert;
  static const json::Record<A> record{
      "MicAlert",
      field("device", &A::device),
      field("suggested", &A::suggested),
      field("candidates", &A::candidates, {nullptr, write_candidates, candidates_value}),
      field("message", &A::message),
  };
  return record;
}

const json::Record<MicQuality>& json_record(std::type_identity<MicQuality>) {
  using Q = MicQuality;
  static const json::Record<Q> record{
      "MicQuality",
      field("voiceDb", &Q::voiceDb),
      field("noiseDb", &Q::noiseDb),
      field("snrDb", &Q::snrDb),
      field("speechS", &Q::speechS),
      field("clipped", &Q::clipped),
      field("level", &Q::level, json::named<MicLevel, mic_level_name>()),
      field("reason", &Q::reason, json::named<MicReason, mic_reason_name>()),
  };
  return record;
}

const json::Record<MicIssue>& json_record(std::type_identity<MicIssue>) {
  using I = MicIssue;
  static const json::Record<I> record{
      "MicIssue",
      field("kind", &I::kind),
      field("device", &I::device),
      field("wanted", &I::wanted),
  };
  return record;
}

const json::Record<AgentViewStatus>& json_record(std::type_identity<AgentViewStatus>) {
  using View = AgentViewStatus;
  static const json::Record<View> record{
      "AgentViewStatus",
      field("enabled", &View::enabled),
      field("everyS", &View::everyS),
      field("lastAgoS", &View::lastAgoS),
      field("source", &View::source),
      field("sent", &View::sent),
      field("failed", &View::failed),
      field("stale", &View::stale),
  };
  return record;
}

const json::Record<SalaStatus>& json_record(std::type_identity<SalaStatus>) {
  using S = SalaStatus;
  static const json::Record<S> record{
      "SalaStatus",
      field("room", &S::room),
      field("role", &S::role),
      field("speaks", &S::speaks),
      field("hears", &S::hears),
      field("callVoice", &S::callVoice),
      field("owner", &S::owner),
      field("participantId", &S::participantId),
      field("roster", &S::roster),
      field("bufferedS", &S::bufferedS),
      field("callVoiceAuto", &S::callVoiceAuto),
      field("callSpeech", &S::callSpeech),
      field("roomVoicePlaying", &S::roomVoicePlaying),
      field("callDucked", &S::callDucked),
      field("agentSees", &S::agentSees),
      field("agentEveryS", &S::agentEveryS),
      field("agentView", &S::agentView),
  };
  return record;
}

const json::Record<EngineStatus>& json_record(std::type_identity<EngineStatus>) {
  using E = EngineStatus;
  static const json::Record<E> record{
      "EngineStatus",
      field("status", &E::status, json::named<EnginePhase, engine_phase_name>()),
      field("error", &E::error),
      field("errorCode", &E::errorCode),
      field("warnings", &E::warnings),
      field("wiring", &E::wiring),
      field("micLevel", &E::micLevel),
      field("callLevel", &E::callLevel),
      field("micRms", &E::micRms),
      field("micSilent", &E::micSilent),
      field("micDb", &E::micDb),
      field("micPeakDb", &E::micPeakDb),
      field("micClip", &E::micClip),
      field("micVoice", &E::micVoice),
      field("alert", &E::alert),
      field("micIssue", &E::micIssue),
      field("defaultInput", &E::defaultInput),
      field("defaultOutput", &E::defaultOutput),
      field("micInUse", &E::micInUse),
      field("phonesInUse", &E::phonesInUse),
      field("cableInUse", &E::cableInUse),
      field("outBufferedS", &E::outBufferedS),
      field("inBufferedS", &E::inBufferedS),
      field("outSentS", &E::outSentS),
      field("inSentS", &E::inSentS),
      field("outMutedS", &E::outMutedS),
      field("inMutedS", &E::inMutedS),
      field("droppedFrames", &E::droppedFrames),
      field("underruns", &E::underruns),
      field("pttEnabled", &E::pttEnabled),
      field("pttActive", &E::pttActive),
      field("heldS", &E::heldS),
      field("micMuted", &E::micMuted),
      field("micMutedS", &E::micMutedS),
      field("room", &E::room),
      field("listeners", &E::listeners),
      field("sala", &E::sala),
      field("passthrough", &E::passthrough),
      field("echoCancel", &E::echoCancel),
      field("echoRemovedDb", &E::echoRemovedDb, {nullptr, write_finite, finite_value}),
      field("speakerEcho", &E::speakerEcho),
      field("micQuality", &E::micQuality),
      field("micPoor", &E::micPoor),
      field("originalLowered", &E::originalLowered),
  };
  return record;
}

void write_engine_status(const EngineStatus& status, std::string& out) {
  json_record(std::type_identity<EngineStatus>{}).write_text(out, status);
}

std::string write_engine_status(const EngineStatus& status) {
  std::string out;
  out.reserve(1024);
  write_engine_status(status, out);
  return out;
}

std::string write_mic_quality(const std::optional<MicQuality>& quality) {
  if (!quality) return "null";
  std::string out;
  json_record(std::type_identity<MicQuality>{}).write_text(out, *quality);
  return out;
}

EngineStatus engine_status_snapshot(EngineRecord& record) {
  EngineStatus status;
  {
    auto phase = record.status.lock();
    status.status = phase->phase;
    status.error = phase->error;
    status.errorCode = phase->errorCode;
  }
  MutexLock lock(record.engineMutex);
  if (!record.run) {
    lock.unlock();
    if (record.env.device_names) {
      auto [input, output] = record.env.device_names();
      status.defaultInput = std::move(input);
      status.defaultOutput = std::move(output);
    }
    return status;
  }
  fill_running(record, *record.run, status);
  return status;
}

EmitResult emit_engine_state(platform::App& app, const EngineStatus& status) {
  return emit_raw_event(app, "vq://state", write_engine_status(status));
}

namespace {

float push_db(float db) {
  return std::isfinite(db) ? std::max(db, kPushFloorDb) : kPushFloorDb;
}

float push_db_of_linear(float level) {
  return level > 0.0f && std::isfinite(level) ? push_db(20.0f * std::log10(level)) : kPushFloorDb;
}

bool watched_phase(EngineRecord& record) {
  return record.status.lock()->phase == EnginePhase::Running;
}

// Snapshot and emit under the publish lock; `only_if_moved`: not when nothing a page shows
// moved since the last push.
void publish(EngineRecord& record, bool only_if_moved) {
  MutexLock lock(record.publishMutex);
  EngineStatus status = engine_status_snapshot(record);
  PushedState form = pushed_form(status);
  if (only_if_moved && record.pushed && !worth_pushing(*record.pushed, form)) return;
  record.pushed = std::move(form);
  (void)emit_engine_state(record.app, status);
}

void watch_tick(const std::weak_ptr<EngineRecord>& weak) {
  const std::shared_ptr<EngineRecord> record = weak.lock();
  if (!record) return;
  if (!watched_phase(*record)) {
    record->watching.store(false);
    // A run that began running meanwhile found the flag still set and left this loop to go on.
    if (!watched_phase(*record) || record->watching.exchange(true)) return;
  }
  publish(*record, true);
  record->env.timers->after(kStateWatchEvery, [weak] { watch_tick(weak); });
}

}  // namespace

PushedState pushed_form(const EngineStatus& status) {
  EngineStatus key = status;
  PushedState form;
  form.levelsDb = {push_db(status.micDb), push_db(status.micPeakDb),
                   push_db_of_linear(status.micLevel), push_db_of_linear(status.callLevel),
                   push_db_of_linear(status.micRms)};
  key.micDb = key.micPeakDb = key.micLevel = key.callLevel = key.micRms = 0.0f;
  key.outBufferedS = key.inBufferedS = key.outSentS = key.inSentS = 0.0f;
  key.outMutedS = key.inMutedS = key.heldS = key.micMutedS = 0.0f;
  key.droppedFrames = key.underruns = 0;
  key.echoRemovedDb = std::round(finite_or_zero(key.echoRemovedDb));
  if (key.micQuality) {
    MicQuality& q = *key.micQuality;
    for (float* v : {&q.voiceDb, &q.noiseDb, &q.snrDb, &q.speechS})
      *v = std::round(finite_or_zero(*v));
    q.clipped = std::round(finite_or_zero(q.clipped) * 100.0f);
  }
  if (key.sala) {
    key.sala->bufferedS = 0.0f;
    key.sala->agentView.lastAgoS.reset();
  }
  write_engine_status(key, form.key);
  return form;
}

bool worth_pushing(const PushedState& last, const PushedState& now) {
  if (last.key != now.key) return true;
  for (size_t i = 0; i < now.levelsDb.size(); ++i)
    if (std::fabs(now.levelsDb[i] - last.levelsDb[i]) >= kPushLevelStepDb) return true;
  return false;
}

void publish_engine_state(EngineRecord& record) {
  publish(record, false);
}

void watch_engine_state(EngineRecord& record) {
  if (record.watching.exchange(true)) return;
  std::weak_ptr<EngineRecord> weak = record.weak_from_this();
  record.env.timers->after(kStateWatchEvery, [weak] { watch_tick(weak); });
}

void set_engine_phase(EngineRecord& record, EnginePhase phase) {
  {
    auto status = record.status.lock();
    status->phase = phase;
    status->error.clear();
    status->errorCode.clear();
  }
  publish_engine_state(record);
  if (phase == EnginePhase::Running) watch_engine_state(record);
}

void set_engine_error(EngineRecord& record, std::string error, std::string code) {
  {
    auto status = record.status.lock();
    status->phase = EnginePhase::Error;
    status->error = std::move(error);
    status->errorCode = std::move(code);
  }
  publish_engine_state(record);
}

}  // namespace tolvera
