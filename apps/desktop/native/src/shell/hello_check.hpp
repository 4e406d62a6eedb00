#pragma once
// The restart check after a settings change: once changes have settled, a running
// translation restarts when what it would now send to the servers differs from what it sent
// at its start.
//
// Thread contract: schedule_hello_check may be called from any thread. One timer serves a
// burst of changes (each change re-arms it); the check and the restart run on the blocking
// pool and take, one at a time, the Runtime lock, the store and the engine's locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {

// Counts scheduled checks; a check acts only when it is still the newest.
extern std::atomic<uint64_t> hello_check_generation;

inline constexpr auto kHelloCheckDelay = std::chrono::milliseconds(700);
inline constexpr auto kRestartPause = std::chrono::milliseconds(400);

// Managed state: the one timer the checks share.
struct HelloCheckTimer {
  Mutex mutex;
  std::optional<uint64_t> armed TOLVERA_GUARDED_BY(mutex);  // the timer's id
};

// The timer the checks share, registered with the managed states.
void register_hello_check_state(platform::AppBuilder& builder);

// After a save of settings or of the run-time override: when a translation runs, arms the
// check for kHelloCheckDelay from now, superseding any armed before.
void schedule_hello_check(platform::App& app);

// The check for generation `generation`: compares fingerprints and, when they differ, stops,
// waits kRestartPause on the timers and starts again.
void hello_check(platform::App& app, uint64_t generation);

}  // namespace tolvera
