#pragma once
// The live switches and the meters of one capture (the microphone, or the call audio),
// shared by the capture threads, the page commands, push-to-talk and the engine.
//
// Thread contract: every field is one atomic word, read and written from any thread without
// ordering between fields; the quality record is the only multi-word value and has its own
// small lock, never taken by a device callback.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine.hpp"

namespace tolvera {

struct CaptureFlags {
  std::atomic<uint64_t> pttHoldUntilMs{0};  // wall-clock ms; 0 = no release tail
  uint32_t gateMs = 0;
  bool agc = false;
  bool gate = false;
  std::atomic<bool> pttEnabled{false};
  std::atomic<bool> pttActive{false};
  std::atomic<bool> noiseSuppression{false};
  std::atomic<bool> muted{false};
  std::atomic<bool> echoCancel{false};
  std::atomic<bool> raw{false};
  std::atomic<bool> held{false};
  std::atomic<bool> callVoice{false};
  std::atomic<bool> playbackHold{false};
};
using CaptureFlagsPtr = std::shared_ptr<CaptureFlags>;

CaptureFlagsPtr capture_flags_new(bool agc, bool gate, uint32_t gate_ms);

struct EchoStats {
  std::atomic<bool> on{false};
  std::atomic<float> removedDb{0.0f};
  std::atomic<float> cancelledS{0.0f};
  std::atomic<float> farActiveS{0.0f};
};
using EchoStatsPtr = std::shared_ptr<EchoStats>;

EchoStatsPtr echo_stats_new();

struct CaptureMeters {
  EchoStatsPtr echoStats;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> gated{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> pttMuted{0};
  std::atomic<uint64_t> mutedFrames{0};
  std::atomic<uint64_t> voiced{0};
  std::atomic<uint64_t> clipped{0};
  std::atomic<uint64_t> voicedNoPlayback{0};
  std::atomic<float> peak{0.0f};
  std::atomic<float> heldRms{0.0f};
  std::mutex qualityMutex;  // guards quality
  std::optional<MicQuality> quality;
  std::atomic<float> micDb{0.0f};
  std::atomic<float> micPeakDb{0.0f};
  std::atomic<bool> silent{false};
  std::atomic<bool> poor{false};
  std::atomic<bool> clip{false};
  std::atomic<bool> voice{false};
};
using CaptureMetersPtr = std::shared_ptr<CaptureMeters>;

CaptureMetersPtr capture_meters_new(EchoStatsPtr echo_stats);

}  // namespace tolvera
