#pragma once
// The verdict on a recorded take: how usable it is for speech, and why.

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
