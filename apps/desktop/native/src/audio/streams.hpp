#pragma once
// Streams of the audio layer as the product uses them: the level meter of recordings.

#include <cstdint>
#include <deque>

namespace tolvera {

// One 20 ms block of a recording.
struct VoiceBlock {
  float db = -90.0f;  // RMS level, dBFS, floor -90
  bool clip = false;  // a sample of magnitude 32000 or more
  bool voice = false;  // the voice detector reached 0.6 during the block
};

// Level history of a recording, oldest block first.
struct VoiceMeter {
  std::deque<VoiceBlock> history;
  uint64_t maxHistory = 400;
  bool hasDetector = false;  // only meters at 48000 Hz have a voice detector
  bool raw = false;          // captured without the system's own processing
};

}  // namespace tolvera
