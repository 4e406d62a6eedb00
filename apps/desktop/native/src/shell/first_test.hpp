#pragma once
// The first-sentence test of the onboarding: a short translation run of the ordinary engine
// that translates only the user's own speech, keeps the microphone open, plays the translated
// voice on the user's own output at full volume and records what it played there for replays.
// A watchdog ends the run by itself when the page stops driving it.
//
// The watchdog is one timer of the runtime, not a thread per call: each (re)arm moves the
// generation on and cancels the timer it replaces, so repeated listening calls leave exactly
// one pending wait, and the rule runs in virtual time under the fake timers.
//
// Thread contract: start, stop and replay block (blocking pool); listening and status run on
// the main thread; the watchdog fires on a runtime worker. Locks: the watch's own lock is
// held only to replace its timer (the runtime's timer lock inside it); the engine lock and
// the recording's lock are taken one after the other for short reads, never with the watch's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices.hpp"
#include "base/sync.hpp"
#include "engine/engine_start.hpp"
#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "platform/app_framework.hpp"
#include "platform/runtime.hpp"

namespace tolvera {

// The watchdog's limits: after a start, after the page says the user may speak, and how long
// a translated sentence still playing may go on past either.
inline constexpr std::chrono::seconds kFirstTestStartLimit{55};
inline constexpr std::chrono::seconds kFirstTestListenLimit{30};
inline constexpr std::chrono::seconds kFirstTestPlayingGrace{10};
inline constexpr std::chrono::milliseconds kFirstTestPlayingPoll{200};

// Managed state: the watchdog. Only the watch whose generation is still current may stop the
// run; a stop or a newer arm moves the generation on.
class FirstTestWatch {
 public:
  std::atomic<uint64_t> generation{0};

  // Moves the generation on and cancels the pending timer (if any), under the watch's lock;
  // then `arm` (when given) schedules the next one with the new generation.
  uint64_t rearm(platform::Timers& timers,
                 const std::function<platform::Timers::Id(uint64_t generation)>& arm);
  // Schedules a follow-up of the current watch, unless `generation` is no longer current.
  void follow(uint64_t generation, const std::function<platform::Timers::Id()>& arm);
  // Whether a timer is pending.
  bool pending() const;

 private:
  mutable Mutex mutex_;
  std::optional<platform::Timers::Id> timer_ TOLVERA_GUARDED_BY(mutex_);
};

// The settings and ticket source of a first-test run: the inputs of an ordinary start with
// the test's switches forced (only the user's speech translated, the translated voice, the
// microphone always open, the monitor on both ears at full volume, the first-test mark), and
// when a ticket is wanted, one asked with the purpose "first_test" and the legal gate.
struct FirstTestPlan {
  Settings settings;
  std::optional<RunTicketSource> ticket;
};
FirstTestPlan first_test_plan(StartInputs in, std::string web_base, platform::App* app);

// "not_in_setup" outside the phase "onboarding" (nothing else happens); otherwise stops a
// running translation, starts the test's run and arms the watchdog for 55 s. The engine's
// error text when the run does not start (no watchdog then).
std::expected<void, std::string> first_test_start_blocking(platform::App& app);

// Arms the watchdog for `limit` from now; an earlier watch gives up.
void start_first_test_watch(platform::App& app, platform::Clock::Duration limit);

// A first test runs: the mark of the last started run is set and a run is stored.
bool first_test_active(EngineRecord& record);

struct FirstTestProgress {
  bool playing = false;  // a run is stored and its monitor queue still holds samples
  float voiceS = 0.0f;   // length of the recording (16 kHz samples / 16000)
};
FirstTestProgress first_test_progress(EngineRecord& record);

// While a first test runs: the watchdog moves to 30 s from now. Otherwise nothing.
void first_test_listening(platform::App& app);
// {"active","playing","voiceS"}.
std::string first_test_status(platform::App& app);
// Moves the generation on (every pending watch gives up), then stops a running first test; a
// translation the user started is left alone.
void first_test_stop_blocking(platform::App& app);
// What the last first test played on the user's output, copied under its lock.
std::vector<int16_t> first_test_recording_copy(platform::App& app);
// Plays `samples` on the default output: the seconds played, "nothing_recorded" for none, or
// the output's error text.
std::expected<float, std::string> first_test_replay_blocking(AudioDevices audio,
                                                             platform::Clock& clock,
                                                             const std::vector<int16_t>& samples);

}  // namespace tolvera
