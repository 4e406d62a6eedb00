#include "engine/status.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "call_voice.hpp"
#include "json/write.hpp"

namespace tolvera {

namespace {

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

// The roster's "vision"."every_s" when it is a non-negative integer (its low 32 bits).
std::optional<uint32_t> roster_every_s(const nlohmann::json* roster) {
  if (!roster || !roster->is_object()) return std::nullopt;
  auto vision = roster->find("vision");
  if (vision == roster->end() || !vision->is_object()) return std::nullopt;
  auto every = vision->find("every_s");
  if (every == vision->end()) return std::nullopt;
  if (every->is_number_unsigned()) return static_cast<uint32_t>(every->get<uint64_t>());
  if (every->is_number_integer() && every->get<int64_t>() >= 0)
    return static_cast<uint32_t>(every->get<int64_t>());
  return std::nullopt;
}

AgentViewStatus agent_view_status(AgentViewState& view, const platform::Clock& clock) {
  AgentViewStatus status;
  {
    std::lock_guard lock(view.lastSentMutex);
    if (view.lastSent) {
      const auto ago = clock.now() - *view.lastSent;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ago).count();
      status.lastAgoS = static_cast<uint32_t>(std::max<int64_t>(secs, 0));
    }
  }
  status.everyS = view.everyS.load();
  status.enabled = view.enabled.load();
  {
    std::lock_guard lock(view.sourceMutex);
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
    std::lock_guard lock(record.roomMutex);
    sala.participantId = record.participantId;
    sala.owner = record.owner;
    sala.roster = record.roster;
  }
  sala.agentEveryS = roster_every_s(sala.roster.get());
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
  {
    std::lock_guard lock(mic.qualityMutex);
    status.micQuality = mic.quality;
  }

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

void write_opt_text(std::string& out, bool& any, std::string_view key,
                    const std::optional<std::string>& text) {
  json_field_raw(out, any, key, write_optional_text_payload(text));
}

void write_alert(std::string& out, bool& any, const std::optional<MicAlert>& alert) {
  if (!alert) return json_field_raw(out, any, "alert", "null");
  std::string obj = "{";
  bool inner = false;
  json_field_text(obj, inner, "device", alert->device);
  write_opt_text(obj, inner, "suggested", alert->suggested);
  std::string list = "[";
  for (size_t i = 0; i < alert->candidates.size(); ++i) {
    if (i > 0) list += ',';
    list += '[';
    json_write_string(list, alert->candidates[i].name);
    list += ',';
    json_write_f32(list, alert->candidates[i].level);
    list += ']';
  }
  list += ']';
  json_field_raw(obj, inner, "candidates", list);
  json_field_text(obj, inner, "message", alert->message);
  obj += '}';
  json_field_raw(out, any, "alert", obj);
}

void write_issue(std::string& out, bool& any, const std::optional<MicIssue>& issue) {
  if (!issue) return json_field_raw(out, any, "micIssue", "null");
  std::string obj = "{";
  bool inner = false;
  json_field_text(obj, inner, "kind", issue->kind);
  json_field_text(obj, inner, "device", issue->device);
  json_field_text(obj, inner, "wanted", issue->wanted);
  obj += '}';
  json_field_raw(out, any, "micIssue", obj);
}

void write_opt_u32(std::string& out, bool& any, std::string_view key,
                   const std::optional<uint32_t>& value) {
  if (value) return json_field_u64(out, any, key, *value);
  json_field_raw(out, any, key, "null");
}

void write_agent_view(std::string& out, bool& any, const AgentViewStatus& view) {
  std::string obj = "{";
  bool inner = false;
  json_field_bool(obj, inner, "enabled", view.enabled);
  json_field_u64(obj, inner, "everyS", view.everyS);
  write_opt_u32(obj, inner, "lastAgoS", view.lastAgoS);
  write_opt_text(obj, inner, "source", view.source);
  json_field_u64(obj, inner, "sent", view.sent);
  json_field_u64(obj, inner, "failed", view.failed);
  json_field_bool(obj, inner, "stale", view.stale);
  obj += '}';
  json_field_raw(out, any, "agentView", obj);
}

}  // namespace

// "sala": null or the room's status with its agent view.
void write_status_sala_agent(std::string& out, bool& any, const std::optional<SalaStatus>& sala) {
  if (!sala) return json_field_raw(out, any, "sala", "null");
  std::string obj = "{";
  bool inner = false;
  json_field_text(obj, inner, "room", sala->room);
  json_field_text(obj, inner, "role", sala->role);
  json_field_text(obj, inner, "speaks", sala->speaks);
  json_field_text(obj, inner, "hears", sala->hears);
  json_field_text(obj, inner, "callVoice", sala->callVoice);
  json_field_bool(obj, inner, "owner", sala->owner);
  json_field_text(obj, inner, "participantId", sala->participantId);
  json_field_raw(obj, inner, "roster",
                 sala->roster
                     ? sala->roster->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                     : std::string("null"));
  json_field_f32(obj, inner, "bufferedS", sala->bufferedS);
  json_field_bool(obj, inner, "callVoiceAuto", sala->callVoiceAuto);
  json_field_bool(obj, inner, "callSpeech", sala->callSpeech);
  json_field_bool(obj, inner, "roomVoicePlaying", sala->roomVoicePlaying);
  json_field_bool(obj, inner, "callDucked", sala->callDucked);
  json_field_bool(obj, inner, "agentSees", sala->agentSees);
  write_opt_u32(obj, inner, "agentEveryS", sala->agentEveryS);
  write_agent_view(obj, inner, sala->agentView);
  obj += '}';
  json_field_raw(out, any, "sala", obj);
}

void write_mic_quality(std::string& out, bool& any, std::string_view key,
                       const std::optional<MicQuality>& quality) {
  if (!quality) return json_field_raw(out, any, key, "null");
  std::string obj = "{";
  bool inner = false;
  json_field_f32(obj, inner, "voiceDb", quality->voiceDb);
  json_field_f32(obj, inner, "noiseDb", quality->noiseDb);
  json_field_f32(obj, inner, "snrDb", quality->snrDb);
  json_field_f32(obj, inner, "speechS", quality->speechS);
  json_field_f32(obj, inner, "clipped", quality->clipped);
  json_field_text(obj, inner, "level", mic_level_name(quality->level));
  json_field_text(obj, inner, "reason", mic_reason_name(quality->reason));
  obj += '}';
  json_field_raw(out, any, key, obj);
}

void write_engine_status(const EngineStatus& s, std::string& out) {
  out += '{';
  bool any = false;
  json_field_text(out, any, "status", engine_phase_name(s.status));
  json_field_text(out, any, "error", s.error);
  json_field_text(out, any, "errorCode", s.errorCode);
  json_field_str(out, any, "warnings", s.warnings);
  json_field_str(out, any, "wiring", s.wiring);
  json_field_f32(out, any, "micLevel", s.micLevel);
  json_field_f32(out, any, "callLevel", s.callLevel);
  json_field_f32(out, any, "micRms", s.micRms);
  json_field_bool(out, any, "micSilent", s.micSilent);
  json_field_f32(out, any, "micDb", s.micDb);
  json_field_f32(out, any, "micPeakDb", s.micPeakDb);
  json_field_bool(out, any, "micClip", s.micClip);
  json_field_bool(out, any, "micVoice", s.micVoice);
  write_alert(out, any, s.alert);
  write_issue(out, any, s.micIssue);
  json_field_text(out, any, "defaultInput", s.defaultInput);
  json_field_text(out, any, "defaultOutput", s.defaultOutput);
  json_field_text(out, any, "micInUse", s.micInUse);
  json_field_text(out, any, "phonesInUse", s.phonesInUse);
  json_field_text(out, any, "cableInUse", s.cableInUse);
  json_field_f32(out, any, "outBufferedS", s.outBufferedS);
  json_field_f32(out, any, "inBufferedS", s.inBufferedS);
  json_field_f32(out, any, "outSentS", s.outSentS);
  json_field_f32(out, any, "inSentS", s.inSentS);
  json_field_f32(out, any, "outMutedS", s.outMutedS);
  json_field_f32(out, any, "inMutedS", s.inMutedS);
  json_field_u64(out, any, "droppedFrames", s.droppedFrames);
  json_field_u64(out, any, "underruns", s.underruns);
  json_field_bool(out, any, "pttEnabled", s.pttEnabled);
  json_field_bool(out, any, "pttActive", s.pttActive);
  json_field_f32(out, any, "heldS", s.heldS);
  json_field_bool(out, any, "micMuted", s.micMuted);
  json_field_f32(out, any, "micMutedS", s.micMutedS);
  json_field_text(out, any, "room", s.room);
  json_field_u64(out, any, "listeners", s.listeners);
  write_status_sala_agent(out, any, s.sala);
  json_field_bool(out, any, "passthrough", s.passthrough);
  json_field_bool(out, any, "echoCancel", s.echoCancel);
  json_field_f32(out, any, "echoRemovedDb", std::isfinite(s.echoRemovedDb) ? s.echoRemovedDb : 0);
  json_field_bool(out, any, "speakerEcho", s.speakerEcho);
  write_mic_quality(out, any, "micQuality", s.micQuality);
  json_field_bool(out, any, "micPoor", s.micPoor);
  json_field_bool(out, any, "originalLowered", s.originalLowered);
  out += '}';
}

std::string write_engine_status(const EngineStatus& status) {
  std::string out;
  out.reserve(1024);
  write_engine_status(status, out);
  return out;
}

EngineStatus engine_status_snapshot(EngineRecord& record) {
  EngineStatus status;
  {
    std::lock_guard lock(record.statusMutex);
    status.status = record.statusPhase;
    status.error = record.statusError;
    status.errorCode = record.statusErrorCode;
  }
  std::unique_lock lock(record.engineMutex);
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

void set_engine_phase(EngineRecord& record, EnginePhase phase) {
  {
    std::lock_guard lock(record.statusMutex);
    record.statusPhase = phase;
    record.statusError.clear();
    record.statusErrorCode.clear();
  }
  (void)emit_engine_state(record.app, engine_status_snapshot(record));
}

void set_engine_error(EngineRecord& record, std::string error, std::string code) {
  {
    std::lock_guard lock(record.statusMutex);
    record.statusPhase = EnginePhase::Error;
    record.statusError = std::move(error);
    record.statusErrorCode = std::move(code);
  }
  (void)emit_engine_state(record.app, engine_status_snapshot(record));
}

}  // namespace tolvera
