#pragma once
// The call audio captured as the computer plays it ("vq-loopback"): a process loopback of the
// call program, or the loopback of an output device, optionally with our own translated voice
// removed from it by the loop canceller. Hands 16 kHz mono frames to the call's CaptureCtx.
//
// Thread contract: the canceller and the thread's working state belong to "vq-loopback".
// The LoopRefRing is shared with the headphones player: its lock is taken only to drain it;
// enabled, generation and rate are read and written without it. LoopCancelStats are atomic
// counters read by anyone. A CallLoopbackHandle has one owner; releasing it blocks for one
// pass of the thread plus its clean-up.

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
#include "audio/player.hpp"
#include "platform/audio.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/clock.hpp"
#include "platform/processes.hpp"
#include "platform/thread.hpp"

namespace tolvera {

// ---- Own-voice loop cancellation ----

struct LoopCancelStats {
  std::atomic<uint64_t> cancelledBlocks{0};
  std::atomic<uint64_t> silencedBlocks{0};
  std::atomic<uint64_t> delayLocks{0};
  std::atomic<uint64_t> resets{0};
  std::atomic<uint64_t> searches{0};
  std::atomic<uint64_t> removedDbTenths{0};  // per cancelled block 0..900
  std::atomic<uint32_t> coarseCorrPct{0};
  std::atomic<uint32_t> fineCorrPct{0};
};
using LoopCancelStatsPtr = std::shared_ptr<LoopCancelStats>;

// The most recent samples of one signal, addressed by absolute sample index. Keeps between
// `limit` and 2 x `limit`, so old samples go in large steps.
struct SampleHistory {
  std::vector<float> samples;
  uint64_t base = 0;  // absolute index of samples[0]
  size_t limit = 0;
  uint32_t factor = 1;  // decimating histories: samples averaged per kept value
  float sum = 0.0f;
  uint32_t count = 0;

  uint64_t end() const { return base + samples.size(); }
  // Whether [first, first + n) lies inside the kept samples.
  bool holds(int64_t first, size_t n) const;
  const float* at(int64_t index) const {
    return samples.data() + (index - static_cast<int64_t>(base));
  }
};

SampleHistory sample_history_new(size_t limit, uint32_t factor = 1);
void sample_history_push(SampleHistory& history, std::span<const float> values);
void sample_history_push_decimated(SampleHistory& history, std::span<const float> values);
void sample_history_clear(SampleHistory& history);

struct LoopCanceller {
  uint32_t rate = 0;  // max(capture rate, 8000)
  SampleHistory far, farDec, nearDec, near;
  std::vector<float> pending;
  std::vector<float> output;
  LoopRefRingPtr ring;
  LoopCancelStatsPtr stats;
  uint64_t seenGeneration = 0;
  size_t block = 0;
  uint64_t processed = 0;
  uint64_t holdUntil = 0;
  uint64_t nextSearch = 0;
  std::optional<int64_t> lock;
  float gain = 0.0f;
  float farEnergySmooth = 0.0f;
  float crossSmooth = 0.0f;
  uint32_t weakBlocks = 0;
  float divergence = 0.0f;
  uint32_t checkBlocks = 0;
  bool proven = false;

  // Working space, sized once.
  std::vector<float> farTake;
  std::vector<float> residual;
  struct Candidate {
    float corr;
    int64_t lag;
  };
  std::vector<Candidate> candidates;
};

LoopCanceller loop_canceller_new(uint32_t capture_rate, LoopRefRingPtr ring,
                                 LoopCancelStatsPtr stats);
// One batch of captured mono samples at the capture rate. The result (possibly more or fewer
// samples) stays valid until the next call. Allocates nothing once the histories are full.
std::span<const float> loop_canceller_process(LoopCanceller& canceller,
                                              std::span<const float> capture);
// The end of cancelling: the player stops feeding the ring, and what it holds is dropped.
void canceller_drop(LoopCanceller& canceller);

// ---- Call loopback thread ----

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
