#pragma once
// How engine start launches the audio supervisor "vq-audio": the run's AudioThreadCtx, the
// stop signal whose raising or dropping ends the thread, and the start reply (one message:
// success or the error text; a channel closed without a message means the thread ended
// without answering).
//
// Thread contract: the context is moved into the thread; everything shared in it carries its
// own atomics and locks.

#include <expected>
#include <functional>
#include <string>

#include "base/rt/stop.hpp"
#include "base/rt/unbounded.hpp"
#include "engine/supervisor/audio_supervisor.hpp"
#include "platform/thread.hpp"

namespace tolvera {

using AudioStartReply = SupervisorReply;
using AudioReplySender = rt::UnboundedSender<AudioStartReply>;
using AudioReplyReceiver = rt::UnboundedReceiver<AudioStartReply>;

// Starts "vq-audio" with its context; the error is the system's reason when the thread
// cannot be created. The supervisor answers on `reply` once its devices are open.
using AudioSupervisorStart = std::function<std::expected<NamedThread, std::string>(
    AudioThreadCtx ctx, rt::StopReceiver control, AudioReplySender reply)>;

// The supervisor on its own thread; `env` is built on that thread when it starts.
AudioSupervisorStart audio_supervisor_start(std::function<SupervisorEnv()> env);

}  // namespace tolvera
