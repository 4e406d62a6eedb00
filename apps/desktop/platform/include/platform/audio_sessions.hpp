#pragma once
// What the system knows about other applications' audio: the sessions of the endpoints
// (which process plays or records where, with a settable per-application volume), capture
// of one process tree's sound, and the records of which applications used the microphone.
// A backend without a counterpart answers with an Unsupported error; callers then take
// their fall-back path.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "platform/error.hpp"

namespace tolvera::platform {

enum class SessionsErrorKind { Unsupported, Failed };

// The text is for display.
using SessionsError = Error<SessionsErrorKind, SessionsErrorKind::Failed>;

// The volume of one session: a linear master level 0.0..1.0.
class SessionVolume {
 public:
  virtual ~SessionVolume() = default;
  virtual std::expected<float, SessionsError> master_volume() const = 0;
  // Levels outside 0..1 are clamped.
  virtual std::expected<void, SessionsError> set_master_volume(float level) = 0;
};

struct AudioSession {
  std::string instance_id;    // identifies the session while it lives
  std::string endpoint_name;  // display name of its endpoint, "" when unreadable
  uint32_t pid = 0;           // never 0
  std::string image_path;     // full path of the process's executable, "" when unreadable
  std::string binary;         // the executable's file name as the client states it, "" if not
  bool active = false;        // playing (render) or recording (capture) now
  uint64_t opened = 0;        // larger for a session opened later; 0 when unknown
  std::shared_ptr<SessionVolume> volume;  // none when the session has no volume control
};

enum class ProcessLoopbackMode {
  IncludeTree,  // what the process tree plays
  ExcludeTree,  // everything the computer plays except the process tree
};

// One application's microphone-use record.
struct MicrophoneUseRecord {
  std::string name;  // packaged: the package's name; otherwise the program's path
                     // with "#" for each folder separator
  bool non_packaged = false;
  uint64_t last_used_start = 0;  // system time of the last start, 0 when never
  uint64_t last_used_stop = 0;   // 0 while the microphone is in use
};

class AudioSessions {
 public:
  virtual ~AudioSessions() = default;
  // Sessions of the active render endpoints, endpoint order then session order.
  virtual std::expected<std::vector<AudioSession>, SessionsError> render_sessions() = 0;
  // Sessions of the active capture endpoints (recordings of an output's loopback excluded).
  virtual std::expected<std::vector<AudioSession>, SessionsError> capture_sessions() = 0;
  // Whether open_process_loopback can work in `mode` at all on this system.
  virtual bool process_loopback_supported(ProcessLoopbackMode mode) const = 0;
  // A capture stream of a process tree's sound, 48000 Hz stereo F32. Not started.
  virtual std::expected<std::unique_ptr<AudioStream>, SessionsError> open_process_loopback(
      uint32_t pid, ProcessLoopbackMode mode, InputCallback data, StreamErrorCallback error) = 0;
  virtual std::expected<std::vector<MicrophoneUseRecord>, SessionsError> microphone_use() = 0;
};

}  // namespace tolvera::platform
