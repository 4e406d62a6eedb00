#pragma once
// What engine start hands to the audio supervisor "vq-audio": one CaptureHandle per capture
// and the run's AudioThreadCtx, the control channel whose drop ends the thread, and the
// start reply (one message: success or the error text; a channel closed without a message
// means the thread ended without answering).
//
// Thread contract: the context is moved into the thread; everything shared in it carries its
// own atomics and locks.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "audio/player.hpp"
#include "engine/event.hpp"
#include "engine/run.hpp"
#include "lib/thread.hpp"
#include "rt/unbounded.hpp"
#include "settings/record.hpp"

namespace tolvera {

struct CaptureHandle {
  // Playback of this application that can leak into the capture: while any plays (and for
  // 0.35 s after) the capture sends silence.
  std::vector<PlaybackQueuePtr> guardQueues;
  FrameSender frames;
  CaptureFlagsPtr flags;
  CaptureMetersPtr meters;
  PlaybackQueuePtr gateQueue;  // optional
};

struct AudioThreadCtx {
  Settings settings;
  std::optional<CaptureHandle> mic;   // none: no microphone is opened
  std::optional<CaptureHandle> call;  // none: no call audio is captured
  PlaybackQueuePtr outQueue;          // the virtual cable's source
  OutputGainsPtr cableGains;
  PlaybackQueuePtr inQueue;  // headphones, gains 1.0
  PlaybackQueuePtr monitorQueue;
  OutputGainsPtr monitorGains;
  EchoRefRingPtr echoRef;
  RunDiagnosticsPtr diagnostics;
  EngineEventSender events;
  OutputGainsPtr supervisorGains;
  std::shared_ptr<std::atomic<bool>> audioShared;
  std::shared_ptr<std::atomic<bool>> callPath;
  std::shared_ptr<std::atomic<uint32_t>> processCaptureTarget;
  std::vector<PlaybackQueuePtr> roomTrackQueues;  // mixed into the headphones
  std::vector<OutputGainsPtr> roomTrackGains;
  bool callVoiceCapture = false;  // the call handle feeds the call voice, not an "in" session
  bool lowerOriginal = false;
};

// Messages to "vq-audio" while it runs; the run drops its sender to end the thread.
struct AudioControl {
  struct Nothing {};
  Nothing value;
};
using AudioControlSender = rt::UnboundedSender<AudioControl>;
using AudioControlReceiver = rt::UnboundedReceiver<AudioControl>;

using AudioStartReply = std::expected<void, std::string>;
using AudioReplySender = rt::UnboundedSender<AudioStartReply>;
using AudioReplyReceiver = rt::UnboundedReceiver<AudioStartReply>;

// Starts "vq-audio" with its context; the error is the system's reason when the thread
// cannot be created. The supervisor answers on `reply` once its devices are open.
using AudioSupervisorStart = std::function<std::expected<NamedThread, std::string>(
    AudioControlReceiver control, AudioReplySender reply, AudioThreadCtx ctx)>;

}  // namespace tolvera
