#pragma once
// The live switches of one capture, shared by the threads that flip them (page commands,
// push-to-talk, the engine) and the capture threads that read them for every frame. Each
// field is one machine word read and written on its own; nothing orders them against each
// other, so relaxed loads and stores are enough.
//
// Only the push-to-talk switches are here so far; the capture's other switches join them.

#include <atomic>
#include <cstdint>

namespace tolvera {

struct CaptureFlags {
  // Wall-clock milliseconds since 1970 until which frames still pass after push-to-talk
  // was released; 0: no release tail.
  std::atomic<uint64_t> pttHoldUntilMs{0};
  // Push-to-talk governs this capture.
  std::atomic<bool> pttEnabled{false};
  // The push-to-talk combination is held (hold mode) or latched (toggle mode).
  std::atomic<bool> pttActive{false};
};

}  // namespace tolvera
