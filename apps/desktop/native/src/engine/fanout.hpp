#pragma once
// The two small tasks between the microphone's frame channel and its consumers: the fan-out
// of a room participant (room session, the "out" translation, the call voice, the cable) and
// the playback feed of an "original" run (microphone straight into the cable). Neither
// blocks: channel sends never wait and queue appends are short critical sections.
//
// Thread contract: each task runs on the runtime and is the only reader of its input; it
// ends when every sender of the input is gone.

#include <memory>
#include <optional>

#include "audio/capture.hpp"
#include "audio/player.hpp"
#include "base/rt/task.hpp"

namespace tolvera {

namespace platform {
class Runtime;
}
struct CallVoiceState;

struct FanoutOutputs {
  FrameSender main;                           // the room session
  std::optional<FrameSender> extra;           // the "out" session of the participant
  std::shared_ptr<CallVoiceState> callVoice;  // automatic call voice
  PlaybackQueuePtr cable;                     // callVoice "original": the cable queue
};

// One frame through the fan-out, in the fixed order: extra, call voice, cable, main.
void mic_frame_fanout_step(const Frame& frame, const FanoutOutputs& out);

rt::TaskHandle mic_frame_fanout_task(platform::Runtime& runtime, FrameReceiver input,
                                     FanoutOutputs out);
rt::TaskHandle playback_feed_task(platform::Runtime& runtime, FrameReceiver input,
                                  PlaybackQueuePtr queue);

}  // namespace tolvera
