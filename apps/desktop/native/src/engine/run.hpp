#pragma once
// The records of one translation run: the run itself (`Engine`), its diagnostics, and the
// room-side pieces the status reads. Built by engine start, torn down by engine stop in
// member order.
//
// Thread contract: `Engine` is only touched under the engine lock of its EngineRecord; the
// shared parts it holds carry their own atomics and locks (each documented on its member).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture.hpp"
#include "audio/loop_cancel.hpp"
#include "audio/player.hpp"
#include "base/rt/stop.hpp"
#include "base/rt/task.hpp"
#include "base/sync.hpp"
#include "engine/room.hpp"
#include "engine/session/control.hpp"
#include "platform/thread.hpp"

namespace tolvera {

// The tray's callable: tone (1 running, 0 not) and an optional alert message.
using TrayNotifier = std::function<void(int32_t tone, std::optional<std::string> message)>;
using TrayNotifierPtr = std::shared_ptr<const TrayNotifier>;

struct MicAlertCandidate {
  std::string name;
  float level = 0.0f;
};

struct MicAlert {
  std::string device;
  std::optional<std::string> suggested;
  std::vector<MicAlertCandidate> candidates;
  std::string message;
};

struct MicIssue {
  std::string kind;  // "silent" or "unavailable"
  std::string device;
  std::string wanted;
};

// Written by the audio side during a run; read by the status and the stop statistics.
// Each member has its own lock; none is taken by a device callback.
struct RunDiagnostics {
  template <class T>
  class Locked {
   public:
    T get() const {
      return value_.with([](const T& v) { return v; });
    }
    void set(T v) {
      value_.with([&v](T& held) { held = std::move(v); });
    }
    // A read-modify-write under the one lock (append, take).
    template <class F>
    decltype(auto) with(F&& f) {
      return value_.with(std::forward<F>(f));
    }

   private:
    Guarded<T> value_;
  };
  Locked<std::vector<std::string>> warnings;
  // Warnings of the run itself (push-to-talk without a hook), which wiring publishes keep.
  Locked<std::vector<std::string>> runWarnings;
  Locked<std::vector<std::string>> wiring;
  Locked<std::string> defaultInput;
  Locked<std::string> defaultOutput;
  Locked<std::string> micInUse;
  Locked<std::string> phonesInUse;
  Locked<std::string> cableInUse;
  Locked<std::optional<MicAlert>> alert;
  Locked<std::optional<MicIssue>> micIssue;
  LoopRefRingPtr loopRef = loop_ref_ring_new();
  LoopCancelStatsPtr loopStats = std::make_shared<LoopCancelStats>();
  Locked<std::vector<std::string>> callCaptureModes;  // one label per selection, in order
};
using RunDiagnosticsPtr = std::shared_ptr<RunDiagnostics>;

// The join a room run was started with.
struct SalaJoin {
  std::string room;
  std::string role;
  std::string displayName;
  std::string speaks;
  std::string hears;
  std::string callVoice;
  bool owner = false;
};

// The automatic call voice of a room run (call_voice.hpp).
struct CallVoiceState;

// The agent view's switches and counters, kept for the whole process.
struct AgentViewState {
  Mutex callKeyMutex;
  // The call application's key; empty: the primary monitor.
  std::string callKey TOLVERA_GUARDED_BY(callKeyMutex);
  Mutex lastSentMutex;
  std::optional<std::chrono::steady_clock::time_point> lastSent TOLVERA_GUARDED_BY(lastSentMutex);
  std::atomic<uint64_t> generation{0};
  std::atomic<uint32_t> everyS{20};
  Mutex sourceMutex;                                   // source, sent and failed are read as one
  uint8_t source TOLVERA_GUARDED_BY(sourceMutex) = 2;  // 0 window, 1 monitor, 2 none yet
  uint32_t sent TOLVERA_GUARDED_BY(sourceMutex) = 0;
  uint32_t failed TOLVERA_GUARDED_BY(sourceMutex) = 0;
  std::atomic<bool> enabled{false};
  std::atomic<bool> snapshotRequested{false};
  std::atomic<bool> running{false};  // a capture thread holds the capture
};
using AgentViewStatePtr = std::shared_ptr<AgentViewState>;

// A room run plays its speakers on six tracks.
inline constexpr size_t kRoomTrackCount = 6;
using RoomTracksPtr = std::shared_ptr<RoomTracks>;

struct HotkeyState;
// A lock-guarded text shared with a session (session/session.hpp).
struct SharedText;

// One translation run. Members are torn down in declaration order.
struct Engine {
  rt::StopSender stop;
  std::shared_ptr<void> audioControl;  // dropping it ends "vq-audio"
  std::optional<NamedThread> audioThread;
  std::vector<rt::TaskHandle> tasks;  // in spawn order
  PlaybackQueuePtr outQueue = playback_queue_new();
  PlaybackQueuePtr inQueue = playback_queue_new();
  PlaybackQueuePtr monitorQueue = playback_queue_new();
  CaptureMetersPtr micMeters = capture_meters_new();
  CaptureMetersPtr callMeters = capture_meters_new();
  CaptureFlagsPtr micFlags = capture_flags_new(false, false, 0);
  CaptureFlagsPtr callFlags = capture_flags_new(false, false, 0);
  OutputGainsPtr monitorGains = output_gains_new(true, 1.0f, 1.0f);
  OutputGainsPtr cableGains = output_gains_new(true, 1.0f, 1.0f);
  RunDiagnosticsPtr diagnostics = std::make_shared<RunDiagnostics>();
  std::shared_ptr<HotkeyState> ptt;
  std::string sessionId;
  std::optional<SalaJoin> roomJoin;
  RoomTracksPtr roomTracks;                         // rooms only
  std::optional<SessionControlSender> roomControl;  // while the run has a room session
  std::shared_ptr<SharedText> roomHears;            // the language heard; rooms only
  // Listeners only: no microphone feeds the room session, so its frame channel is kept open
  // here for as long as the run lasts.
  std::optional<FrameSender> roomFrames;
  std::shared_ptr<CallVoiceState> callVoice;
  OutputGainsPtr supervisorGains = output_gains_new(true, 1.0f, 1.0f);
  bool originalMode = false;
  bool lowerOriginal = false;

  explicit Engine(rt::StopSender stop_sender) : stop(std::move(stop_sender)) {}
};

}  // namespace tolvera
