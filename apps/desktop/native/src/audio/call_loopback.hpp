#pragma once
// The call audio captured as the computer plays it ("vq-loopback"): a process loopback of the
// call program, or the loopback of an output device, optionally with our own translated voice
// removed from it by the loop canceller. Hands 16 kHz mono frames to the call's CaptureCtx.
//
// Thread contract: the canceller and the thread's working state belong to "vq-loopback".
// A CallLoopbackHandle has one owner; releasing it blocks for one pass of the thread plus its
// clean-up.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/capture.hpp"
#include "audio/loop_cancel.hpp"
#include "audio/player.hpp"
#include "platform/audio.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/clock.hpp"
#include "platform/processes.hpp"
#include "platform/thread.hpp"

namespace tolvera {

// Volume that ducking currently applies to the call program; the loopback makes up for it
// while the one-to-one controller set the target. Written by the ducking worker (its
// DuckState is one), read once per pass without a lock.
struct DuckLevel {
  std::atomic<float> factor{1.0f};  // 1 while nothing is lowered
  std::atomic<bool> oneToOne{false};
};
using DuckLevelPtr = std::shared_ptr<const DuckLevel>;

// 1, or 1 / max(factor, 0.01) while one-to-one ducking lowers the call program.
float duck_compensation_gain(bool one_to_one_active, float applied_factor);
// In place; untouched when |g - 1| <= 2^-23, else rounded half away from zero and clamped.
void apply_gain_i16(std::span<int16_t> samples, float g);

struct ProcessTarget {
  uint32_t pid = 0;
};
struct DeviceTarget {
  std::string name;  // blank: the default output
};
struct CancelPair {
  LoopRefRingPtr ring;
  LoopCancelStatsPtr stats;
};
struct LoopbackSource {
  std::variant<ProcessTarget, DeviceTarget> target;
  std::optional<CancelPair> cancel;  // device loopback only
};

// What the thread reaches of the machine. The referenced objects outlive the thread.
struct LoopbackEnv {
  platform::AudioHost* host = nullptr;
  platform::AudioSessions* sessions = nullptr;
  platform::Clock* clock = nullptr;
  DuckLevelPtr duck;  // none: no compensation
  uint32_t ownPid = 0;
  const platform::Processes* processes = nullptr;  // none: a process capture ends with its stream
};

// The output a loopback captures: an exact lower-case name first, else the first listed
// name that contains the wanted one; its index in `names`, or the error text listing them.
std::expected<size_t, std::string> match_output_name(std::string_view wanted,
                                                     const std::vector<std::string>& names);

class CallLoopbackHandle {
 public:
  CallLoopbackHandle() = default;
  CallLoopbackHandle(CallLoopbackHandle&&) noexcept = default;
  CallLoopbackHandle& operator=(CallLoopbackHandle&& other) noexcept;
  // Stops and joins the thread.
  ~CallLoopbackHandle();

  const std::string& description() const { return description_; }
  // Set by the thread when the captured process went away; never cleared.
  bool ended() const { return ended_ && ended_->load(); }

 private:
  friend std::expected<CallLoopbackHandle, std::string> spawn_call_loopback(LoopbackEnv,
                                                                            LoopbackSource,
                                                                            CaptureCtx);
  void release();

  std::string description_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> ended_;
  NamedThread thread_;
};

// Starts "vq-loopback" and returns once it has opened its stream (with its description) or
// failed (with its text).
std::expected<CallLoopbackHandle, std::string> spawn_call_loopback(LoopbackEnv env,
                                                                   LoopbackSource source,
                                                                   CaptureCtx ctx);
std::expected<CallLoopbackHandle, std::string> start_call_loopback_cancelled(
    LoopbackEnv env, std::string device_name, LoopRefRingPtr ring, LoopCancelStatsPtr stats,
    CaptureCtx ctx);

}  // namespace tolvera
