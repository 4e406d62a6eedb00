#pragma once
// What gives a run its identity and its plumbing: the 12-character session id, the restart
// fingerprint of the settings, the original-audio level and the monitor's ear gains.
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvera {

struct Settings;
namespace platform {
class Environment;
}

// The first 12 characters of the unpadded base64url text of `bytes` (its first 9 bytes).
std::string short_id_base64url(const std::array<uint8_t, 16>& bytes);

// The 16 bytes of a new random version-4 UUID.
std::array<uint8_t, 16> new_uuid_v4();

// A new random session id (from a version-4 UUID's 16 bytes).
std::string new_session_id();

// "{out hello}|{in hello}|{translateOut}{translateIn}", each hello written compactly without
// its "token" and "session": equal for settings that need no restart of a running engine.
std::string session_fingerprint(const platform::Environment& env, const Settings& settings);

// Level of the original call audio under a translation, 0..1 in hundredths: captionLevel
// when hearOriginal (fallback 1.0), originalBedLevel when originalBed (fallback 0.25), else 0.
float original_audio_level(const Settings& settings);

struct EarGains {
  float left = 1.0f;
  float right = 1.0f;
  friend bool operator==(const EarGains&, const EarGains&) = default;
};

// The volume clamped to 0..1 on both sides; ear exactly "right" silences the left side,
// exactly "left" the right side.
EarGains ear_gains(float volume, std::string_view ear);

}  // namespace tolvera
