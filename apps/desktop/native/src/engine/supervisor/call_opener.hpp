#pragma once
// The call-capture opener of a real run: each request becomes one call-capture selection
// (process loopback, named input device, or the headphones' output loopback with or without
// our own voice cancelled), and the opened capture lives until the supervisor releases it.
//
// Thread contract: open() runs on "vq-audio"; the referenced host, sessions, clock and
// processes outlive every run.

#include <cstdint>
#include <memory>

#include "audio/call_loopback.hpp"
#include "audio/devices.hpp"
#include "engine/supervisor/audio_supervisor.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/clock.hpp"
#include "platform/processes.hpp"

namespace tolvera {

struct CallOpenerEnv {
  AudioDevices audio;
  platform::AudioSessions& sessions;
  platform::Clock& clock;
  const platform::Processes* processes = nullptr;
  uint32_t ownPid = 0;
  DuckLevelPtr duck = nullptr;  // what ducking takes off the call program; none: not made up
};

std::shared_ptr<CallCaptureOpener> call_audio_opener(CallOpenerEnv env);

}  // namespace tolvera
