#include "audio/quality.hpp"

namespace tolvera {

std::string_view mic_level_name(MicLevel level) {
  switch (level) {
    case MicLevel::Good:
      return "good";
    case MicLevel::Fair:
      return "fair";
    case MicLevel::Poor:
      return "poor";
  }
  return "poor";
}

std::string_view mic_reason_name(MicReason reason) {
  switch (reason) {
    case MicReason::None:
      return "none";
    case MicReason::Quiet:
      return "quiet";
    case MicReason::Noise:
      return "noise";
    case MicReason::Clip:
      return "clip";
  }
  return "none";
}

}  // namespace tolvera
