#pragma once
// Where the call audio of a run comes from (a process loopback, an input device, or the
// loopback of an output with or without our own voice cancelled), and the report of the
// run's audio wiring the pages show.
//
// Thread contract: everything here runs on the audio supervisor thread "vq-audio", which
// owns the CallCaptureState. RunDiagnostics members are written one lock at a time.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/call_loopback.hpp"
#include "audio/capture.hpp"
#include "audio/devices.hpp"
#include "audio/mic_capture.hpp"
#include "engine/event.hpp"
#include "engine/run.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/clock.hpp"

namespace tolvera {

std::optional<CaptureHandle> clone_capture_handle(const std::optional<CaptureHandle>& handle);
CaptureCtx call_capture_ctx(const CaptureHandle& handle, platform::Clock& clock);
// With the gate queue and the guard queues: frames wait while our voice plays.
CaptureCtx call_capture_ctx_guarded(const CaptureHandle& handle, platform::Clock& clock);

struct CallDeviceSlot {
  MicCapture capture;
};
struct CallLoopbackSlot {
  CallLoopbackHandle handle;
};
struct CallProcessSlot {
  CallLoopbackHandle handle;
  uint32_t pid = 0;
};
using CallCaptureSlot =
    std::variant<std::monostate, CallDeviceSlot, CallLoopbackSlot, CallProcessSlot>;

// An open capture or output as the wiring report describes it.
struct OpenEndpoint {
  std::string name;
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::string description;
};

// Flags the "in" session's handshake writes from the session ticket.
struct CallCapturePermissions {
  std::atomic<bool> processCaptureAllowed{false};
  std::atomic<bool> loopbackCancelAllowed{false};
};

// The members of the audio supervisor's state that the call-capture selection and the
// wiring report use.
struct CallCaptureState {
  CallCaptureState(AudioDevices devices, platform::AudioSessions& audioSessions,
                   platform::Clock& stateClock)
      : audio(devices), sessions(audioSessions), clock(stateClock) {}

  // What the selection reaches of the machine.
  AudioDevices audio;
  platform::AudioSessions& sessions;
  platform::Clock& clock;
  DuckLevelPtr duck;
  uint32_t ownPid = 0;
  const platform::Processes* processes = nullptr;

  std::string callCapture;  // the setting
  std::optional<CaptureHandle> callHandle;
  bool hasMicHandle = false;
  std::optional<OpenEndpoint> mic;
  bool micSilent = false;
  std::optional<OpenEndpoint> cable;
  std::optional<OpenEndpoint> phones;
  std::string systemInput;
  std::string systemOutput;
  std::optional<std::string> phonesNote;

  CallCaptureSlot slot;
  std::string callDescription;
  std::string appliedTarget;
  uint32_t failedPid = 0;
  bool cancelling = false;
  PlaybackQueuePtr speakerQueue;

  bool lowerOriginal = false;
  std::shared_ptr<std::atomic<bool>> callPath;
  std::shared_ptr<std::atomic<uint32_t>> processCaptureTarget;
  std::shared_ptr<CallCapturePermissions> permissions;
  RunDiagnosticsPtr diagnostics;
  std::optional<EngineEventSender> events;
  // Off where the caller chose the source itself and says why.
  bool explainAutomaticSkip = true;
};

// What the wiring report is made of.
struct WiringFacts {
  std::string callCapture;  // the setting
  bool hasMicHandle = false;
  std::optional<OpenEndpoint> mic;
  bool micSilent = false;
  std::optional<OpenEndpoint> cable;
  std::optional<OpenEndpoint> phones;
  std::string systemInput;
  std::string systemOutput;
  std::optional<std::string> phonesNote;
  std::optional<std::string> call;  // the call capture's description; none without one
  bool callIsLoopback = false;      // of an output device
};

// "process:" and a number 1..4294967295 (blanks around it and one leading "+" allowed).
std::optional<uint32_t> parse_process_target(std::string_view target);
std::string effective_call_target(const CallCaptureState& state);
// Why an automatic run hears the call on the headphones' loopback instead of by process.
std::string_view process_capture_skip_reason(const CallCaptureState& state);

std::expected<void, std::string> select_call_capture(CallCaptureState& state);
void publish_wiring(CallCaptureState& state);
// Rebuilds the diagnostics' warnings, wiring lines, device names and microphone issue, then
// tells the engine its state changed.
void publish_wiring(const WiringFacts& facts, RunDiagnostics* diagnostics,
                    const EngineEventSender* events);
// Every capture device of the system with its display name, in enumeration order; empty when
// the enumeration fails.
std::vector<NamedDevice> list_named_inputs(const AudioDevices& audio);
void record_call_capture_mode(RunDiagnostics& diagnostics, std::string label);
void send_audio_log(const CallCaptureState& state, std::string text);

}  // namespace tolvera
