#pragma once
// The shape of one translation run, decided from its inputs before anything is built: which
// sessions it opens, where the microphone and the call's sound go, what the call capture
// waits on, and what the run does to the engine record. Engine start builds what the plan
// says. Pure; any thread.

#include <cstdint>
#include <optional>

#include "engine/run.hpp"
#include "engine/start.hpp"
#include "settings/record.hpp"

namespace tolvera {

// Where the microphone's frames go.
enum class MicFeed : uint8_t {
  None,
  OutSession,    // straight into the "out" session
  PlaybackFeed,  // straight into the cable queue (an "original" run)
  RoomFanout,    // through the participant's fan-out
};

// Where the call's sound goes.
enum class CallFeed : uint8_t {
  None,
  InSession,  // translated by the "in" session
  CallVoice,  // only tells the call voice whether somebody speaks in the call
};

// What the call capture waits on while it plays our own sound.
enum class EchoGuard : uint8_t {
  None,                // the call is captured from our own speaker
  OwnQueues,           // the "out", monitor and "in" queues
  OwnQueuesAndTracks,  // those and the room's tracks
};

struct RunPlan {
  bool original = false;  // the microphone goes to the cable untranslated
  // A session id of its own (a pending link's, else a new one) and a fingerprint.
  bool ownSession = false;
  // The original sound is lowered under the translation, the "in" queue follows the
  // hear-original switch, and one-to-one ducking starts once the run is stored.
  bool lowerOriginal = false;
  bool tickets = false;  // its sessions ask for tickets

  // Sessions, in spawn order.
  bool roomSession = false;
  bool roomParticipant = false;  // the room role: participant, else listener
  bool keepRoomFrames = false;   // a listener's room frame channel, open with no microphone
  bool callVoice = false;        // the automatic call voice with "out" sessions of its own
  bool outSession = false;
  bool inSession = false;

  MicFeed mic = MicFeed::None;
  bool micGatesOnOut = false;  // the microphone's gate queue is the "out" queue
  // The participant's fan-out, besides the room session and the call voice.
  bool fanoutOut = false;    // the "out" session
  bool fanoutCable = false;  // the cable queue (call voice "original")

  CallFeed call = CallFeed::None;
  EchoGuard callGuard = EchoGuard::None;

  bool ptt = false;  // push-to-talk is armed

  bool operator==(const RunPlan&) const = default;
};

// The plan of a run of `kind` with `settings` as start_checks left them; `has_ticket`: a
// ticket source is given (an "original" run asks for none).
RunPlan plan_run(RunKind kind, const Settings& settings, const std::optional<SalaJoin>& join,
                 bool has_ticket);

}  // namespace tolvera
