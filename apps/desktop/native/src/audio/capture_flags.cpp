#include "audio/capture_flags.hpp"

namespace tolvera {

CaptureFlagsPtr capture_flags_new(bool agc, bool gate, uint32_t gate_ms) {
  auto flags = std::make_shared<CaptureFlags>();
  flags->agc = agc;
  flags->gate = gate;
  flags->gateMs = gate_ms;
  return flags;
}

EchoStatsPtr echo_stats_new() {
  return std::make_shared<EchoStats>();
}

CaptureMetersPtr capture_meters_new(EchoStatsPtr echo_stats) {
  auto meters = std::make_shared<CaptureMeters>();
  meters->echoStats = echo_stats ? std::move(echo_stats) : echo_stats_new();
  return meters;
}

}  // namespace tolvera
