#pragma once
// The one picture of the engine the pages see: built fresh for every answer and every
// "vq://state", never cached. Any thread; a snapshot takes the status lock and then the
// engine lock (never both), and no lock a device callback takes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio/quality.hpp"  // IWYU pragma: export (the take verdict the status carries)
#include "engine/emit.hpp"
#include "engine/record.hpp"

namespace tolvera {

struct AgentViewStatus {
  bool enabled = false;
  uint32_t everyS = 0;
  std::optional<uint32_t> lastAgoS;
  std::optional<std::string> source;  // "window" or "monitor"
  uint32_t sent = 0;
  uint32_t failed = 0;
  bool stale = false;
};

struct SalaStatus {
  std::string room;
  std::string role;
  std::string speaks;
  std::string hears;
  std::string callVoice;
  bool owner = false;
  std::string participantId;
  std::shared_ptr<const nlohmann::json> roster;  // none: null
  float bufferedS = 0.0f;
  bool callVoiceAuto = false;
  bool callSpeech = false;
  bool roomVoicePlaying = false;
  bool callDucked = false;
  bool agentSees = false;
  std::optional<uint32_t> agentEveryS;
  AgentViewStatus agentView;
};

// Members in the order they are written.
struct EngineStatus {
  EnginePhase status = EnginePhase::Idle;
  std::string error;
  std::string errorCode;
  std::vector<std::string> warnings;
  std::vector<std::string> wiring;
  float micLevel = 0.0f;
  float callLevel = 0.0f;
  float micRms = 0.0f;
  bool micSilent = false;
  float micDb = -90.0f;
  float micPeakDb = -90.0f;
  bool micClip = false;
  bool micVoice = false;
  std::optional<MicAlert> alert;
  std::optional<MicIssue> micIssue;
  std::string defaultInput;
  std::string defaultOutput;
  std::string micInUse;
  std::string phonesInUse;
  std::string cableInUse;
  float outBufferedS = 0.0f;
  float inBufferedS = 0.0f;
  float outSentS = 0.0f;
  float inSentS = 0.0f;
  float outMutedS = 0.0f;
  float inMutedS = 0.0f;
  uint64_t droppedFrames = 0;
  uint64_t underruns = 0;
  bool pttEnabled = false;
  bool pttActive = false;
  float heldS = 0.0f;
  bool micMuted = false;
  float micMutedS = 0.0f;
  std::string room;
  uint32_t listeners = 0;
  std::optional<SalaStatus> sala;
  bool passthrough = false;
  bool echoCancel = false;
  float echoRemovedDb = 0.0f;
  bool speakerEcho = false;
  std::optional<MicQuality> micQuality;
  bool micPoor = false;
  bool originalLowered = false;
};

EngineStatus engine_status_snapshot(EngineRecord& record);

// The compact JSON object, members in declaration order, written through the field lists of
// the status and its nested records (status.cpp).
void write_engine_status(const EngineStatus& status, std::string& out);
std::string write_engine_status(const EngineStatus& status);
// A take's rating as a compact JSON object ("voiceDb", "noiseDb", "snrDb", "speechS",
// "clipped", "level", "reason"); "null" when there is none.
std::string write_mic_quality(const std::optional<MicQuality>& quality);

// "vq://state" to every window.
EmitResult emit_engine_state(platform::App& app, const EngineStatus& status);

// A fresh snapshot as "vq://state", remembered as what the pages last saw; a failed emit is
// ignored. Takes the publish lock, then what a snapshot takes.
void publish_engine_state(EngineRecord& record);

// The pages take the state as pushed, not polled: while a run is running its state is looked
// at this often and pushed when something a page shows moved.
inline constexpr std::chrono::milliseconds kStateWatchEvery{250};
// Meters move the pages only by this much; below the floor they all read as one silence.
inline constexpr float kPushLevelStepDb = 3.0f;
inline constexpr float kPushFloorDb = -60.0f;

// The form pushes are compared in: the running counters (seconds sent, buffered, muted, held,
// frames dropped, underruns, the agent view's age) left out, as they move all the time and
// the pages' slow fallback read brings them; the take's figures rounded to whole dB and
// seconds; the meters (micDb, micPeakDb, micLevel, callLevel, micRms) apart, in dB.
PushedState pushed_form(const EngineStatus& status);
// Whether `now` shows anything `last` did not: another key, or a meter moved by the step.
bool worth_pushing(const PushedState& last, const PushedState& now);

// Starts looking at the state every kStateWatchEvery while the phase stays "running"
// (set_engine_phase starts it), pushing it when worth_pushing says so. Once per record.
void watch_engine_state(EngineRecord& record);

// Set the phase (emptying error and code) or the error phase with its texts, then publish
// a fresh snapshot; a failed emit is ignored.
void set_engine_phase(EngineRecord& record, EnginePhase phase);
void set_engine_error(EngineRecord& record, std::string error, std::string code);

}  // namespace tolvera
