#pragma once
// The live switches, meters and private context of one capture (the microphone or the call
// audio), and the chunker (FrameChunker) that cuts its 16 kHz audio into 20 ms frames for the
// engine: metering, echo guard, gain control, push-to-talk, mute, hold and gate, in that order.
//
// Thread contract: CaptureFlags are written by any thread and read per block and per frame
// without a lock; CaptureMeters counters are atomic additions, levels plain stores, the
// quality record is copied under its own lock. A CaptureCtx belongs to the one thread that
// processes the capture ("vq-{tag}-dsp" or the call loopback thread).

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/aec.hpp"
#include "audio/player.hpp"
#include "audio/quality.hpp"
#include "audio/streams.hpp"
#include "base/rt/channel.hpp"
#include "base/sync.hpp"
#include "platform/clock.hpp"

namespace tolvera {

struct Settings;

// ---- Frames and the engine's frame channel ----

inline constexpr uint32_t kFrameRate = 16000;  // the rate of every frame sent
inline constexpr size_t kFrameSamples = 320;   // 20 ms at 16 kHz
inline constexpr size_t kFrameChannelCap = 500;
// A fixed-size value, so the channel holds frames in place and sending allocates nothing.
using Frame = std::array<int16_t, kFrameSamples>;
using FrameSender = rt::Sender<Frame>;
using FrameReceiver = rt::Receiver<Frame>;

std::pair<FrameSender, FrameReceiver> frame_channel_new();
// Never waits.
rt::SendResult try_send_frame(const FrameSender& sender, const Frame& frame);

// ---- Shared records ----

struct CaptureFlags {
  std::atomic<uint64_t> pttHoldUntilMs{0};  // wall-clock ms since 1970; 0 = no release tail
  uint32_t gateMs = 0;                      // fixed at construction
  bool agc = false;                         // fixed at construction
  bool gate = false;                        // fixed at construction
  std::atomic<bool> pttEnabled{false};
  std::atomic<bool> pttActive{false};
  std::atomic<bool> noiseSuppression{false};
  std::atomic<bool> muted{false};
  std::atomic<bool> echoCancel{false};
  std::atomic<bool> raw{false};  // capture without the sound server's filters
  std::atomic<bool> held{false};
  std::atomic<bool> callVoice{false};
  std::atomic<bool> playbackHold{false};
};
using CaptureFlagsPtr = std::shared_ptr<CaptureFlags>;

CaptureFlagsPtr capture_flags_new(bool agc, bool gate, uint32_t gateMs);

// What one capture's flags start with: the values fixed for the run and the first positions
// of the live switches the run flips later.
struct CaptureConfig {
  bool agc = false;
  bool gate = false;
  uint32_t gateMs = 0;
  bool noiseSuppression = false;
  bool echoCancel = false;
  bool raw = false;
  bool operator==(const CaptureConfig&) const = default;
};
struct CaptureConfigs {
  CaptureConfig mic;
  CaptureConfig call;  // no gain control and no processing switches of its own
};
CaptureConfigs capture_configs(const Settings& settings);
CaptureFlagsPtr capture_flags_new(const CaptureConfig& config);

struct EchoStats {
  std::atomic<bool> on{false};
  std::atomic<float> removedDb{0.0f};
  std::atomic<float> cancelledS{0.0f};  // never more than farActiveS
  std::atomic<float> farActiveS{0.0f};
};
using EchoStatsPtr = std::shared_ptr<EchoStats>;

struct CaptureMeters {
  EchoStatsPtr echoStats = std::make_shared<EchoStats>();
  // Samples that reached the processing thread, and those of them that were not digital
  // zero: a supervisor tells a stalled device (neither moves) from one sending only zeros.
  std::atomic<uint64_t> totalSamples{0};
  std::atomic<uint64_t> nonSilentSamples{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> gated{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> pttMuted{0};
  std::atomic<uint64_t> mutedFrames{0};
  std::atomic<uint64_t> voiced{0};
  std::atomic<uint64_t> clipped{0};
  std::atomic<uint64_t> voicedNoPlayback{0};
  std::atomic<float> peak{0.0f};  // 0..1 of full scale, after gain control
  std::atomic<float> heldRms{0.0f};
  std::atomic<float> micDb{0.0f};
  std::atomic<float> micPeakDb{0.0f};
  std::atomic<bool> silent{false};
  std::atomic<bool> poor{false};
  std::atomic<bool> clip{false};
  std::atomic<bool> voice{false};

  Mutex qualityMutex;
  std::optional<MicQuality> quality TOLVERA_GUARDED_BY(qualityMutex);
};
using CaptureMetersPtr = std::shared_ptr<CaptureMeters>;

CaptureMetersPtr capture_meters_new();
std::optional<MicQuality> capture_meters_quality(CaptureMeters& meters);

// ---- Level window ----

struct LevelWindow {
  std::optional<double> start;
  double length = 0.1;
  float maxRmsDb = -90.0f;
  float maxPeakDb = -90.0f;
  bool clip = false;
  float lastRmsDb = -90.0f;
  float lastPeakDb = -90.0f;
  bool lastClip = false;
};

struct WindowLevels {
  float rmsDb = -90.0f;
  float peakDb = -90.0f;
  bool clip = false;
};

// Present when the push closed a window (the first push at or after `length`).
std::optional<WindowLevels> level_window_push(LevelWindow& window, std::span<const int16_t> samples,
                                              double t);

// ---- Voice meter ----

// Made with a voice detector only at 48000 Hz. `detector` replaces the default one (tests).
VoiceMeter voice_meter_new(uint32_t rate, std::unique_ptr<NoiseSuppressor> detector = nullptr);
// A meter without a detector of its own: its owner runs the 480-sample frames and passes
// their probabilities to voice_meter_push_scored. `voice` false: levels only.
VoiceMeter voice_meter_new_scored(uint32_t rate, bool voice);
void voice_meter_push(VoiceMeter& meter, std::span<const int16_t> samples);

// The probability of a detector frame that completes after the first `end` samples of a
// pushed span.
struct VoiceScore {
  size_t end = 0;
  float probability = 0.0f;
};
// Scores in ascending `end`; each counts for the block in which its frame completes.
void voice_meter_push_scored(VoiceMeter& meter, std::span<const int16_t> samples,
                             std::span<const VoiceScore> scores);
// Voice in the latest 60 ms.
bool voice_meter_voice_now(const VoiceMeter& meter);

// ---- Capture context ----

struct CaptureCtx {
  // silence detector
  std::optional<double> silenceSince;
  std::optional<double> lastVoice;
  double minSilenceS = 20.0;
  double voiceWindowS = 90.0;
  float silenceRms = 5.0f;
  float voiceRms = 300.0f;

  LevelWindow levelWindow;
  std::vector<int16_t> pending;  // not yet cut into frames

  // echo guard
  std::vector<PlaybackQueuePtr> guardQueues;
  double holdS = 0.35;
  // Nothing played yet: even audio captured before the context started goes out.
  double holdUntil = -std::numeric_limits<double>::infinity();
  // Each guard queue's appended total when last looked at: audio appended and played out
  // between two looks (a processing thread held back that long) still counts as playing.
  std::vector<uint64_t> guardTotals;
  // Seconds of audio captured after the samples being pushed, still waiting to be processed;
  // the caller sets it before each push. A frame is judged by when it was captured: a
  // processing thread running behind must not let through what was heard while we spoke.
  double backlogS = 0.0;

  // quality meter
  std::optional<VoiceMeter> voiceMeter;
  uint64_t meterRate = 0;
  uint64_t meterSamples = 0;

  platform::Clock* clock = nullptr;
  platform::Clock::TimePoint start{};

  CaptureFlagsPtr flags;
  CaptureMetersPtr meters;
  FrameSender frameSender;

  // gate
  double gateS = 0.0;
  double gateUntil = 0.0;
  PlaybackQueuePtr gateQueue;

  float heldRms = 0.0f;
  double heldAt = 0.0;

  // gain control
  float gain = 1.0f;
  float target = 12000.0f;
  float maxGain = 16.0f;
  float tracker = 0.0f;
  bool agcOn = false;

  // quality streaks
  uint32_t poorAfter = 6;
  uint32_t okAfter = 12;
  uint32_t poorStreak = 0;
  uint32_t okStreak = 0;
  bool poor = false;

  // The caller measures levels per block; the chunker must not measure again.
  bool levelsMeasured = false;
};

// What engine start hands the audio supervisor for one capture path: the frames go to the
// engine, the flags and meters are shared with whoever watches the path.
struct CaptureHandle {
  FrameSender frames;
  CaptureFlagsPtr flags;
  CaptureMetersPtr meters;
  PlaybackQueuePtr gateQueue;                 // optional
  std::vector<PlaybackQueuePtr> guardQueues;  // frames wait while these play our voice
};

// `clock` gives the context's seconds and the wall time push-to-talk compares with; it must
// outlive the context.
CaptureCtx capture_ctx_new(FrameSender frameSender, CaptureFlagsPtr flags, CaptureMetersPtr meters,
                           PlaybackQueuePtr gateQueue, platform::Clock& clock);

// Seconds since the context's start.
double capture_ctx_seconds(const CaptureCtx& ctx);

// Whether the microphone is live: not muted, not held, push-to-talk open.
bool capture_live(const CaptureFlags& flags, platform::Clock& clock);

// One quality measurement (absent: too little voice to judge): moves the poor/ok streaks
// while the microphone is live, and publishes the measurement and the verdict either way.
void capture_record_quality(CaptureCtx& ctx, const std::optional<MicQuality>& quality);

void update_mic_levels(CaptureCtx& ctx, std::span<const int16_t> samples, double t);
// The new meters.silent.
bool update_silence_state(CaptureCtx& ctx, float rms, double t);
// Block metering of the processing thread: held RMS, level window, silence.
void meter_block_levels(CaptureCtx& ctx, std::span<const int16_t> samples, double t);

// ---- Frame chunker ----

// Cuts a capture's 16 kHz audio into 20 ms frames and decides, frame by frame, what the
// engine gets. Its state (the samples waiting, the echo guard, gain control and gate) is the
// context's, so a chunker is made for one push; the flags' fixed values are read when it is.
class FrameChunker {
 public:
  explicit FrameChunker(CaptureCtx& ctx);
  // Appends samples and handles every whole frame; the rest waits.
  void push(std::span<const int16_t> samples);

 private:
  static constexpr Frame kSilence{};

  // `ago`: seconds between the frame's capture and now.
  void cut(Frame& frame, double ago);
  // Whether our own voice is playing, or stopped less than the guard's hold before the
  // frame was captured (`captured`, in the context's seconds).
  bool echo_guard(bool playingNow, double t, double captured);
  void apply_gain(Frame& frame);
  void meter_frame(const Frame& frame, bool playingNow);
  // Whether the frame goes out as silence: muted, guarded, held or gated (counted apart).
  bool silenced(bool guardHold, double t);
  void send(const Frame& frame);

  CaptureCtx& ctx_;
  bool gateOn_ = false;
};

// Appends 16 kHz mono samples and handles every whole frame; the rest waits.
void send_capture_frames(CaptureCtx& ctx, std::span<const int16_t> samples);

}  // namespace tolvera
