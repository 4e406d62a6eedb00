#pragma once
// One-to-one ducking, the engine's side: what the controller "vq-duck-1to1" reads of the
// running translation (whether the other person's translation is due, how far to lower the
// calling application, the gains of the in-app call playback), and the controller's start
// for a plain run that translates the other person.
//
// Thread contract: the readers run on the ducking threads. Each takes the engine lock or the
// passthrough lock for a few loads, never both at once, and calls nothing while holding it.

#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/app_volume.hpp"
#include "engine/record.hpp"

namespace tolvera {

namespace platform {
class Services;
}

inline constexpr uint64_t kDuckSpeechFrames = 500;  // 10 s of 20 ms call frames
inline constexpr std::chrono::seconds kDuckHold{6};

// None without a one-to-one run (no run, or it does not lower the original); inactive while
// the call plays in the application or the other person's translation is not due; else
// active at the configured original level (not finite or at least 1: 1; below 0: 0).
DuckRequest duck_one_to_one_target(EngineRecord& record);
// The other person's sentence began less than 10 s of call audio ago. Past that the
// speaking flag is cleared, with one warning, until their next sentence.
bool duck_other_speaking(EngineRecord& record);
// A passthrough message arrived less than 6 whole seconds ago.
bool duck_recent_hold(EngineRecord& record);
// The call capture's frames with sound while none of our playback played; 0 without a run.
uint64_t duck_call_frames(EngineRecord& record);
// The gains of the in-app call playback; none without a one-to-one run.
OutputGainsPtr one_to_one_duck_gains(EngineRecord& record);

// What the controller reads of `record`.
OneToOneLink one_to_one_link(const std::shared_ptr<EngineRecord>& record);

// Starts the detached "vq-duck-1to1" for the record's current run generation. A thread the
// system refuses is logged and the run goes on without one-to-one ducking.
void duck_one_to_one_start(EngineRecord& record, DuckStatePtr duck,
                           std::shared_ptr<platform::Services> services);

}  // namespace tolvera
