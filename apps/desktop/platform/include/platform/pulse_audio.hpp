#pragma once
// Building the PulseAudio audio host and sessions (the host's behaviour:
// platform/linux/audio_pulse.hpp). Plain types only: a test or a tool can point them at a
// server of its own.

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio.hpp"
#include "platform/audio_sessions.hpp"

namespace tolvera::platform {

struct PulseOptions {
  // A server address as libpulse takes it ("unix:/run/user/1000/pulse/native"); empty: the
  // session's own.
  std::string server;
  // The longest one operation waits for the server, connecting included.
  std::chrono::milliseconds timeout{5000};
};

std::shared_ptr<AudioHost> make_pulse_audio_host(PulseOptions options = {});
// Sessions are sink inputs and source outputs of the same server; process loopback streams
// reach that server too.
std::shared_ptr<AudioSessions> make_pulse_audio_sessions(PulseOptions options = {});

}  // namespace tolvera::platform
