#pragma once
// Translation engine records: its managed state and the take verdict so far; the engine
// itself joins them.

#include <mutex>
#include <string_view>

namespace tolvera {

// Managed state of the translation engine: the engine record, created on first use.
struct EngSlot {
  std::mutex mutex;
};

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
