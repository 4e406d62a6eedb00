#pragma once
// What the video call hears of the user in a room run whose call voice is "auto": the
// translated "out" session (translated mode) or the microphone itself (original mode), and
// whether somebody speaks in the call audio.
//
// Thread contract: call_voice_apply runs under the engine lock (main thread); the fan-out
// task takes the sender lock only around one non-blocking send; the switch and the speech
// flag are atomics. Lock order: engine lock, then the sender lock or the task lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/capture.hpp"
#include "base/rt/task.hpp"
#include "base/sync.hpp"
#include "engine/event.hpp"
#include "platform/error.hpp"

namespace tolvera {

namespace platform {
class Runtime;
class Clock;
}  // namespace platform
class EngineRecord;

// A running translated-mode session: its end and the way to end it.
struct CallVoiceSession {
  rt::TaskHandle task;
  std::function<void()> abort;
};
// Starts an "out" session reading `frames`.
using CallVoiceSessionFactory = std::function<CallVoiceSession(FrameReceiver frames)>;

struct CallVoiceState {
  CallVoiceState(CallVoiceSessionFactory f, EngineEventSender e, CaptureFlagsPtr flags,
                 PlaybackQueuePtr cable, platform::Clock* c)
      : factory(std::move(f)),
        events(std::move(e)),
        micFlags(std::move(flags)),
        cableQueue(std::move(cable)),
        clock(c) {}

  CallVoiceSessionFactory factory;
  EngineEventSender events;
  CaptureFlagsPtr micFlags;
  PlaybackQueuePtr cableQueue;
  platform::Clock* clock = nullptr;

  Mutex senderMutex;
  std::optional<FrameSender> sender TOLVERA_GUARDED_BY(senderMutex);
  Mutex taskMutex;
  std::optional<CallVoiceSession> task TOLVERA_GUARDED_BY(taskMutex);
  std::atomic<uint64_t> lastSwitchMs{0};
  std::atomic<bool> original{false};
  std::atomic<bool> speech{false};
};
using CallVoiceStatePtr = std::shared_ptr<CallVoiceState>;

// Creates the state in translated mode and starts its session.
CallVoiceStatePtr call_voice_state_new(CallVoiceSessionFactory factory, EngineEventSender events,
                                       CaptureFlagsPtr micFlags, PlaybackQueuePtr cableQueue,
                                       platform::Clock* clock);
void call_voice_worker_start(CallVoiceState& state);
// Ends the translated-mode session for good (engine stop, failed start).
void call_voice_stop(CallVoiceState& state);

// The fan-out's share of one microphone frame: the cable in original mode, else a copy to
// the current session (lost when full or closed).
void call_voice_offer_frame(CallVoiceState& state, const Frame& frame);

// Kind of a refused switch; the text is the command's answer.
enum class CallVoiceErrorKind { NotRunning, NotAuto };
// The text is "not_running" or "not_auto".
using CallVoiceError = platform::Error<CallVoiceErrorKind>;

// Switches to the original (true) or translated (false) voice; whether the mode changed. A
// change publishes a fresh "vq://state" after the engine lock is released.
std::expected<bool, CallVoiceError> call_voice_apply(EngineRecord& record, bool original);

// Speech in the call audio: 15 loud frames in a row (RMS at least 0.016) start it, 20 quiet
// ones end it.
class CallSpeechDetector {
 public:
  bool push(std::span<const int16_t> frame);
  bool speaking() const { return speaking_; }

 private:
  uint32_t loud_ = 0;
  uint32_t quiet_ = 0;
  bool speaking_ = false;
};

// Watches the call capture's frames until its channel closes.
rt::TaskHandle call_voice_task(platform::Runtime& runtime, FrameReceiver frames,
                               CallVoiceStatePtr state);

}  // namespace tolvera
