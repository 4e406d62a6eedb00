#pragma once
// Push-to-talk: the key names, the state of one run's key combination (hold or toggle, with
// a release tail after letting go), and the process's hook thread "vq-hotkey" that feeds
// every key and mouse-button event of the desktop to that state.
//
// Threads: ptt_key_event runs on "vq-hotkey" (or the caller's thread in tests). arm, disarm
// and start_hotkey_thread may be called from any thread. Locks: the slot lock is held only
// to copy or swap the state reference (inside the hook's status lock when the hook fails); a
// state's key lock and timing lock are taken one after the other, never together, and no lock is
// held while calling into the run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.hpp"
#include "base/sync.hpp"
#include "platform/clock.hpp"
#include "platform/input_hook.hpp"
#include "platform/thread.hpp"
#include "settings/record.hpp"

namespace tolvera {

inline constexpr std::string_view kHotkeyTarget = "tolvera_translate_lib::hotkey";
inline constexpr std::string_view kHotkeyThreadName = "vq-hotkey";
inline constexpr uint32_t kPttMaxReleaseMs = 3000;

// The text a key is known by, as `pttKeys` holds it: "Ctrl", "Space", "A", "1", "Kp1", ...,
// and "Unknown(<key code>)" for a key without a name.
std::string key_name(platform::Key key, uint32_t code);

// A push-to-talk change as the run's event channel carries it (the pages see "vq://ptt").
struct PttState {
  bool active = false;
  uint32_t tailMs = 0;
  bool operator==(const PttState&) const = default;
};

enum class PttMode { Hold, Toggle };

// Where push-to-talk reports to its run. Both are called on the hook thread or inside
// PttHook::arm, so they must not block or take the engine lock.
struct PttSender {
  // Non-blocking send of EngineEvent::Ptt; false once the run's channel is closed.
  std::function<bool(const PttState&)> send;
  // Adds a warning to the run (the hook is unavailable); called at most once per state.
  std::function<void(const std::string&)> warn;
};

// The run warning when push-to-talk is armed but no hook sees the keys: the microphone
// stays withheld, and this says why.
std::string ptt_no_hook_warning(std::string_view reason);

// The push-to-talk state of one run, held by the run and by the hook's slot. When its last
// holder lets go, push-to-talk is off in its microphone flags (pttEnabled and pttActive
// false).
struct HotkeyState {
 public:
  // `combination`: the key names as stored; `release_ms` is capped at kPttMaxReleaseMs. The
  // reference instant is clock.now(); `clock` must outlive the state.
  HotkeyState(std::vector<std::string> combination, PttMode mode, uint32_t release_ms,
              CaptureFlagsPtr flags, PttSender sender, const platform::Clock& clock);
  ~HotkeyState();
  HotkeyState(const HotkeyState&) = delete;
  HotkeyState& operator=(const HotkeyState&) = delete;

  const CaptureFlagsPtr& flags() const { return flags_; }
  PttMode mode() const { return mode_; }
  uint32_t tail_ms() const { return tail_ms_; }

 private:
  friend class PttHook;
  // One key press or release, already named.
  void key_event(std::string_view name, bool pressed);
  void warn_once(const std::string& warning);

  const platform::Clock& clock_;
  const platform::Clock::TimePoint reference_;
  const CaptureFlagsPtr flags_;
  const PttSender sender_;
  const PttMode mode_;
  const uint32_t tail_ms_;
  const double tail_s_;

  const std::vector<std::string> combination_;

  Mutex key_mutex_;
  std::vector<std::string> pressed_ TOLVERA_GUARDED_BY(key_mutex_);
  bool combination_down_ TOLVERA_GUARDED_BY(key_mutex_) = false;

  Mutex timing_mutex_;
  double deadline_s_ TOLVERA_GUARDED_BY(timing_mutex_) = 0;
  bool down_ TOLVERA_GUARDED_BY(timing_mutex_) = false;
  bool latched_ TOLVERA_GUARDED_BY(timing_mutex_) = false;

  std::atomic<bool> warned_{false};
};

// A run's state from its settings: the keys of `pttKeys` trimmed, blank ones dropped, in
// order; toggle when `pttMode` is "toggle", else hold; the release tail capped at 3 s.
std::shared_ptr<HotkeyState> hotkey_state_for_run(const Settings& settings, CaptureFlagsPtr flags,
                                                  PttSender sender, const platform::Clock& clock);

// The process's push-to-talk hook: the slot holding the current run's HotkeyState, and the
// thread "vq-hotkey" that runs the input hook, started at most once. A failed hook is not
// started again; push-to-talk then has no effect until the application restarts, and every
// run that arms it gets a warning.
class PttHook : private platform::InputListener {
 public:
  using Spawn = std::function<std::expected<NamedThread, std::string>(std::string name,
                                                                      std::function<void()>)>;
  enum class HookStatus { NotStarted, Starting, Running, Failed, Stopped };

  // `hook` must outlive this object. `spawn` starts the thread (spawn_named_thread when
  // empty).
  explicit PttHook(platform::InputHook& hook, Spawn spawn = {});
  // Stops the input hook and waits for "vq-hotkey" to end.
  ~PttHook() override;
  PttHook(const PttHook&) = delete;
  PttHook& operator=(const PttHook&) = delete;

  // Engine start: opens push-to-talk in the state's flags (enabled, not active, no tail),
  // puts the state into the slot and starts the hook thread the first time. When the hook
  // is known to have failed, the state's run is warned.
  void arm(std::shared_ptr<HotkeyState> state);
  // Engine stop: empties the slot.
  void disarm();
  std::shared_ptr<HotkeyState> current() const;

  // Starts "vq-hotkey" on the first call only. A thread that cannot be created is logged,
  // empties the slot and counts as a failed hook; the caller goes on.
  void start_hotkey_thread();

  // One event of the desktop's keyboard or mouse.
  void ptt_key_event(const platform::InputEvent& event);

  HookStatus hook_status() const;
  // Why the hook failed; none unless it did.
  std::optional<std::string> hook_failure() const;
  // Waits while the hook is still starting; answers the status then (or on time-out).
  HookStatus wait_hook_started(std::chrono::milliseconds timeout);

 private:
  void installed() override;
  void on_input(const platform::InputEvent& event) override { ptt_key_event(event); }
  void hotkey_thread();
  void hook_failed(std::string text);

  platform::InputHook& hook_;
  Spawn spawn_;

  mutable Mutex slot_mutex_;
  std::shared_ptr<HotkeyState> slot_ TOLVERA_GUARDED_BY(slot_mutex_);

  // Before slot_mutex_, on the failure path only.
  mutable Mutex status_mutex_ TOLVERA_ACQUIRED_BEFORE(slot_mutex_);
  std::condition_variable status_changed_;
  HookStatus status_ TOLVERA_GUARDED_BY(status_mutex_) = HookStatus::NotStarted;
  std::optional<std::string> failure_ TOLVERA_GUARDED_BY(status_mutex_);
  NamedThread thread_ TOLVERA_GUARDED_BY(status_mutex_);
};

}  // namespace tolvera
