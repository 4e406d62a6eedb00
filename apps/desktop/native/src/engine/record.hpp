#pragma once
// The engine record: everything the translation engine keeps for the whole process, with
// the slot of the one running translation. Reached through the managed state EngSlot.
//
// Thread contract: any thread. Each group of members sits behind its own lock (a Guarded
// value, or `run` behind engineMutex), so clang checks every access. Lock order: the engine
// lock first, then at most one of a playback queue's lock, a RunDiagnostics member lock, a
// meters' quality lock, the room-seat lock, an agent-view lock, the passthrough lock. The
// status lock and the server-error lock are never held together with the engine lock (a
// status snapshot takes the status lock, then the engine lock). The publish lock comes before
// all of them and is held across a state snapshot and its emit, which only posts to the main
// thread, so that pushed states leave in the order they were taken. No other lock is held
// across an emit, a callback into another module or a wait.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/rt/stop.hpp"
#include "base/sync.hpp"
#include "engine/run.hpp"
#include "engine/ticket.hpp"
#include "platform/app_framework.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"

namespace tolvera {

enum class EnginePhase : uint8_t { Idle = 0, Starting = 1, Running = 2, Stopping = 3, Error = 4 };

// "idle", "starting", "running", "stopping", "error".
std::string_view engine_phase_name(EnginePhase phase);

// What the engine needs of the runtime and of its neighbours. The clock, the timers and both
// spawns are required; a neighbour's hook may be empty while that neighbour is absent.
struct EngineEnv {
  platform::Clock* clock = nullptr;
  platform::Timers* timers = nullptr;
  // Short work on the asynchronous runtime, and work that blocks (joining a thread).
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::function<void()>)> spawn_blocking;
  // The input and output a run following the system defaults would use now.
  std::function<std::pair<std::string, std::string>()> device_names;
  // Empties the engine's face link (ending a face session) and the lip-sync outputs.
  std::function<void()> clear_face_link;
  // Hands the process-wide push-to-talk hook to the stored run's state, or empties it when
  // none is stored. Takes the engine lock.
  std::function<void()> clear_ptt_hook;
  // Runs on the main thread after a stop: refreshes the tray for `running`.
  std::function<void(bool running)> tray_refresh;
  // Whether the ducking worker currently lowers the calling application.
  std::function<bool()> call_ducked;
};

// The environment of the application's engine: its services' clock, timers and runtime, the
// device rules' current names, and the application's push-to-talk hook and ducking state
// when it has them.
EngineEnv engine_env(platform::App& app);

// What the last "vq://state" showed, in the form that decides whether a new one is worth
// sending (status.hpp: pushed_form).
struct PushedState {
  std::string key;                  // the snapshot without its counters and levels
  std::array<float, 5> levelsDb{};  // the meters in dB
};

struct ServerError {
  std::string code;
  std::string text;
};

// Made with std::make_shared: the stop task keeps the record alive.
class EngineRecord : public std::enable_shared_from_this<EngineRecord> {
 public:
  EngineRecord(platform::App& app, EngineEnv env);
  ~EngineRecord();
  EngineRecord(const EngineRecord&) = delete;
  EngineRecord& operator=(const EngineRecord&) = delete;

  // Clears what the record kept of the last run as a new one starts (the room seat, the
  // server error, the listener count, the capture switches, the passthrough time), stores the
  // new run's fingerprint and first-test switch, moves the generation on and publishes
  // "starting". `take_link`: also takes the pending link id, which it answers.
  std::optional<std::string> begin_run(std::string run_fingerprint, bool first_test,
                                       bool take_link);

  platform::App& app;
  const EngineEnv env;

  const std::shared_ptr<Recording> firstTestRecording = std::make_shared<Recording>();
  const AgentViewStatePtr agentView = std::make_shared<AgentViewState>();
  const std::shared_ptr<std::atomic<bool>> audioShared = std::make_shared<std::atomic<bool>>();
  const std::shared_ptr<std::atomic<bool>> callPath = std::make_shared<std::atomic<bool>>();
  const std::shared_ptr<std::atomic<uint32_t>> processCaptureTarget =
      std::make_shared<std::atomic<uint32_t>>();
  // Where the calling application plays, as one-to-one ducking last found it: 0 unknown,
  // 1 the headphones, 2 the product's speaker.
  const std::shared_ptr<std::atomic<uint8_t>> onSpeaker = std::make_shared<std::atomic<uint8_t>>();
  // What the "in" tickets allow the call capture; handed to each run's "in" session, which
  // writes it, and to its audio supervisor, which reads it.
  const CallSwitchesPtr callSwitches = std::make_shared<CallSwitches>();
  // Unix seconds of the last stop of a running engine, 0 before the first: a start soon
  // after asks its tickets without the legal gate.
  std::atomic<uint64_t> lastStopTime{0};

  // The slot of the one running translation.
  Mutex engineMutex;
  std::optional<Engine> run TOLVERA_GUARDED_BY(engineMutex);

  // What the status reports besides the run: the phase and the last error with its code.
  struct Phase {
    EnginePhase phase = EnginePhase::Idle;
    std::string error;
    std::string errorCode;
  };
  Guarded<Phase> status;

  // The server's closing of the last run, published when its stop finishes.
  Guarded<std::optional<ServerError>> lastServerError;

  Guarded<TrayNotifierPtr> tray;

  // Who this run is in its room, as the room session last told.
  struct RoomSeat {
    std::string participantId;
    bool owner = false;
    std::shared_ptr<const nlohmann::json> roster;  // none: null
  };
  Guarded<RoomSeat> room;

  // The session id the next plain run takes instead of a new one.
  Guarded<std::optional<std::string>> pendingLinkId;

  std::atomic<uint64_t> generation{0};

  // Orders the pushed states (see the lock order); what the last one showed.
  Mutex publishMutex;
  std::optional<PushedState> pushed TOLVERA_GUARDED_BY(publishMutex);
  // Whether a running run's state is being watched for changes worth a push.
  std::atomic<bool> watching{false};

  // The cancel signals of starts still waiting for their audio thread; the exit raises them
  // so that a start under way hands its run to a stop rather than outlive the process.
  Guarded<std::vector<std::shared_ptr<rt::StopSender>>> startCancels;

  // Stops begun whose runs have not ended yet (their sessions' goodbyes included), and the
  // signal that one ended; engine_wait_stopped waits on them.
  Guarded<size_t> stopsPending{std::in_place, size_t{0}};
  std::condition_variable stopEnded;

  Guarded<std::string> fingerprint;

  std::atomic<uint64_t> lastSentenceFrame{0};

  // When the "in" session last passed the call's voice through untranslated.
  Guarded<std::optional<platform::Clock::TimePoint>> lastPassthrough;

  std::atomic<uint32_t> listeners{0};
  std::atomic<float> originalLevel{0.0f};
  std::atomic<bool> firstTest{false};
  std::atomic<bool> inReady{false};
  std::atomic<bool> otherSpeaking{false};
};

// Managed state: creates the engine record (with engine_env(app)) on first access and shares
// it afterwards.
class EngSlot {
 public:
  std::shared_ptr<EngineRecord> get(platform::App& app);
  // The record once created; none before.
  std::shared_ptr<EngineRecord> existing() const;

 private:
  mutable Mutex mutex_;
  std::shared_ptr<EngineRecord> record_ TOLVERA_GUARDED_BY(mutex_);
};

bool engine_is_running(EngineRecord& record);

// Pauses or resumes the running translation without stopping it; false (and nothing
// changed) when no run is stored.
bool engine_set_hold(EngineRecord& record, bool hold, bool hold_mic);

// The stop used by commands, the tray and other subsystems: stops a stored run and always
// posts the tray refresh.
void engine_stop_now(EngineRecord& record);

}  // namespace tolvera
