#pragma once
// engine_start: turns one prepared Settings copy (and a room join) into a running run: the
// checks, the reset of the engine record, "starting", the run's queues, channels, sessions
// and tasks, the audio supervisor "vq-audio" and its start reply, then "running" (or "error"
// with everything of the failed run torn down).
//
// Thread contract: runs on the caller's thread (a blocking-pool thread) and blocks it until
// the supervisor answers or the reply limit passes. Takes each engine-record lock only for
// its few stores; holds none while it builds or waits.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/rt/task.hpp"
#include "engine/record.hpp"
#include "engine/start.hpp"
#include "engine/supervisor/audio_thread.hpp"

namespace tolvera {

struct SessionConfig;
struct SessionIo;

namespace platform {
class Runtime;
class Clock;
}  // namespace platform

class FaceLanes;

// How long engine start waits for the supervisor's start reply.
inline constexpr std::chrono::seconds kAudioReplyLimit{30};
inline constexpr std::string_view kAudioNoReplyError = "a thread de áudio terminou sem responder";

// Where the session tickets of a run come from.
struct RunTicketSource {
  std::string webBase;
  std::string purpose;  // "first_test" for the first-sentence test
  platform::App* app = nullptr;
  bool fresh = true;  // tickets ask for the legal gate
};

// The lip-sync face of a translated "out" voice: the language it speaks, where and as whom
// the camera pipeline fetches it, and the two queues its lanes release the voice into.
struct FaceLinkRequest {
  std::string lang;
  std::string webBase;
  platform::App* app = nullptr;
  PlaybackQueuePtr outQueue;
  PlaybackQueuePtr monitorQueue;
};

// What a start needs besides its inputs.
struct RunDeps {
  platform::Runtime* runtime = nullptr;
  platform::Clock* clock = nullptr;
  platform::Timers* timers = nullptr;
  AudioSupervisorStart startAudio;
  // Spawns a session task; the default runs the translation-server session.
  std::function<rt::TaskHandle(SessionConfig, std::shared_ptr<SessionIo>)> spawnSession;
  // The account token of the run-time override at each ticket request.
  std::function<std::string()> credentialReader;
  // Arms push-to-talk for the run; the run holds the answer. Its warnings go into the
  // run's diagnostics. Empty: push-to-talk stays closed without keys.
  std::function<std::shared_ptr<HotkeyState>(const Settings&, const CaptureFlagsPtr&,
                                             const EngineEventSender&, const RunDiagnosticsPtr&)>
      armPtt;
  // Puts a run's armed state back into the hook unless it holds it already; called under the
  // engine lock as the run is stored (a racing start or stop may have taken the slot).
  std::function<void(std::shared_ptr<HotkeyState>)> rearmPtt;
  // Starts the one-to-one ducking of the calling application; empty: none.
  std::function<void(EngineRecord&)> duckOneToOneStart;
  // Sets the engine's face link and the lip-sync outputs (the camera pipeline; optional in
  // this build).
  std::function<void(const FaceLinkRequest&)> setFaceLink;
  // The camera pipeline's lanes once built; the face-linked session feeds them.
  std::function<std::shared_ptr<FaceLanes>()> faceLanes;
};

std::expected<void, StartError> engine_start(const std::shared_ptr<EngineRecord>& record,
                                             const RunDeps& deps, Settings settings,
                                             std::optional<RunTicketSource> ticket,
                                             std::optional<SalaJoin> join);

}  // namespace tolvera
