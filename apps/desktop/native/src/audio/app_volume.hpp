#pragma once
// Ducking of the calling application: its audio sessions are lowered along 30 ms ramps
// while a duck-level source asks for it and given back exactly afterwards. The original
// level is written to "duckRestore" in "settings.json" before anything is lowered, so a
// start after a crash gives it back (duck_restore_thread).
//
// Thread contract: DuckState is shared by the worker "vq-duck", its starters (the one-to-one
// controller, the set_call_duck command), the exit handler and lock-free readers (status,
// call loopback). Lock order: the source mutex before anything a source takes (the engine
// lock); the target mutex is never held with another. No audio callback takes either: the
// callbacks only read the atomics.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/call_detect.hpp"
#include "audio/call_loopback.hpp"
#include "audio/player.hpp"
#include "base/sync.hpp"
#include "platform/clock.hpp"

namespace tolvera {

namespace platform {
class StoreFolder;
}

struct DuckRequest {
  enum class Kind { None, Inactive, Active };
  Kind kind = Kind::None;
  float level = 1.0f;  // Active only

  static DuckRequest none() { return {}; }
  static DuckRequest inactive() { return {Kind::Inactive, 1.0f}; }
  static DuckRequest active(float level) { return {Kind::Active, level}; }
};
using DuckSource = std::function<DuckRequest()>;
using DuckSourcePtr = std::shared_ptr<const DuckSource>;

struct DuckRestore {
  AppKey key;
  float level = 1.0f;
};

// The ducking state of the application, with what the worker needs of the platform. The
// inherited level (the factor applied now, 1 while nothing is tracked, and whether the
// one-to-one controller set the target) is what the call loopback reads.
struct DuckState : DuckLevel {
  DuckState(platform::AudioSessions& sessions, platform::Clock& clock, platform::StoreFolder& store)
      : sessions(sessions), clock(clock), store(store) {}

  platform::AudioSessions& sessions;
  platform::Clock& clock;
  platform::StoreFolder& store;

  Mutex targetMutex;
  AppKey target TOLVERA_GUARDED_BY(targetMutex);
  Mutex sourceMutex;  // never held while the source runs: it reaches into the engine
  DuckSourcePtr source TOLVERA_GUARDED_BY(sourceMutex);
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::atomic<bool> ducked{false};  // applied below 0.999
  // Some session was lowered and has not had its volume given back yet.
  std::atomic<bool> owed{false};
  // The last save of the restore record failed: warned once, told again when one works.
  std::atomic<bool> recordFailing{false};
};
using DuckStatePtr = std::shared_ptr<DuckState>;

// One ramp step from `current` toward `target` after `dtMs`: down 1 per 300 ms, up 1 per
// 600 ms.
float duck_ramp(float current, float target, float dtMs);

// Installs target and source and starts "vq-duck" unless one runs (it takes the request
// up). A failed spawn clears the running flag.
void duck_worker_start(const DuckStatePtr& state, AppKey key, DuckSourcePtr source);
void duck_thread_main(const DuckStatePtr& state);
// One pass; returns after every lowered volume was given back (tried again each second while
// it cannot be), also when the source or a session throws (the give-back is tried once and
// the exception goes on to the caller).
void duck_loop(DuckState& state);
// Asks the worker to give the volume back and waits for it (at most 40 sleeps of 25 ms).
// True when it ended. A volume still not given back is logged: its record stays for the next
// start.
bool duck_stop_and_wait(DuckState& state);

// The one-to-one source: a level below 0.01 is raised to 0.01, never silence.
DuckSourcePtr one_to_one_source(std::function<DuckRequest()> target);

// ---- One-to-one controller ("vq-duck-1to1") ----

// What the controller reads of the running engine.
struct OneToOneLink {
  std::function<uint64_t()> generation;
  // The in-app call playback's gains; none when no engine runs or it is not one-to-one.
  std::function<OutputGainsPtr()> gains;
  // The engine's duck request for the worker (before the 1 % floor).
  std::function<DuckRequest()> target;
  std::function<bool()> inAppPlayback;
  std::function<bool()> otherSpeaking;
  std::function<bool()> recentHold;
  std::function<float()> originalLevel;
  std::shared_ptr<std::atomic<uint32_t>> callAppPid;
  std::shared_ptr<std::atomic<uint8_t>> onSpeaker;  // 1 headphones, 2 the product's speaker
};

struct OneToOneEnv {
  DuckStatePtr duck;
  platform::Clock& clock;
  platform::Processes& processes;
  std::function<CallDetection()> detect;  // find_call_app
  // none: duck_worker_start on `duck`.
  std::function<void(AppKey, DuckSourcePtr)> startWorker;
};

// The controller's state; the thread ticks it every 30 ms.
class OneToOneController {
 public:
  OneToOneController(OneToOneLink link, uint64_t generation, OneToOneEnv env);
  // Sleeps 30 ms and does one tick; false when the run it was started for is over.
  bool tick();

 private:
  OneToOneLink link_;
  uint64_t generation_;
  OneToOneEnv env_;
  float inApp_ = 1.0f;
  platform::Clock::TimePoint lastTick_;
  std::optional<platform::Clock::TimePoint> lastDetect_;
  std::optional<platform::Clock::TimePoint> lastNotFoundLog_;
  AppKey lastKey_;
};

// The body of "vq-duck-1to1": ticks until the run is over; touches no volume when it ends.
void duck_one_to_one_thread(OneToOneLink link, uint64_t generation, OneToOneEnv env);

// Sets "duckRestore" (an empty list deletes it) and saves; the error says why the store file
// could not be written.
std::expected<void, std::string> save_duck_restore(platform::StoreFolder& store,
                                                   const std::vector<DuckRestore>& entries);
// The stored list; none when absent or unreadable (a repeated key included).
std::optional<std::vector<DuckRestore>> load_duck_restore(platform::StoreFolder& store);
// Gives listed applications their saved volume back and deletes the list (kept when a volume
// cannot be read or set); logs under
// tolvera_translate_lib::app_volume.
void duck_restore_thread(platform::StoreFolder& store, platform::AudioSessions& sessions);

}  // namespace tolvera
