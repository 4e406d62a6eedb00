#pragma once
// The translation engine. Its parts live in engine/: record.hpp (the engine record, the
// managed state EngSlot, hold and stop), status.hpp (the status the pages see), emit.hpp
// (page events), event.hpp and event_task.hpp (the run's event channel and its task),
// stop.hpp, identity.hpp (session id, fingerprint, levels). This header keeps the take
// verdict that the audio side shares.

#include <string_view>

namespace tolvera {

enum class MicLevel { Good, Fair, Poor };
enum class MicReason { None, Quiet, Noise, Clip };

// "good", "fair", "poor" / "none", "quiet", "noise", "clip".
std::string_view mic_level_name(MicLevel level);
std::string_view mic_reason_name(MicReason reason);

// How usable a recorded take is for speech.
struct MicQuality {
  float voiceDb = 0;
  float noiseDb = 0;
  float snrDb = 0;
  float speechS = 0;
  float clipped = 0;  // share of speech blocks that clipped, 0..1
  MicLevel level = MicLevel::Good;
  MicReason reason = MicReason::None;
};

}  // namespace tolvera
