#include "audio/capture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "audio/aec.hpp"
#include "settings/record.hpp"

namespace tolvera {
namespace {

int16_t clamp_i16(float v) {
  if (std::isnan(v)) return 0;
  return static_cast<int16_t>(std::clamp(std::round(v), -32768.0f, 32767.0f));
}

uint32_t max_magnitude(std::span<const int16_t> samples) {
  uint32_t peak = 0;
  for (int16_t x : samples)
    peak = std::max<uint32_t>(peak, static_cast<uint32_t>(std::abs(int32_t{x})));
  return peak;
}

double sum_squares(std::span<const int16_t> samples) {
  double sum = 0.0;
  for (int16_t x : samples) sum += static_cast<double>(x) * static_cast<double>(x);
  return sum;
}

float to_db(double ratio) {
  return std::max(static_cast<float>(20.0 * std::log10(std::max(ratio, 1e-9))), -90.0f);
}

bool ptt_open(const CaptureFlags& flags, platform::Clock& clock) {
  if (!flags.pttEnabled.load(std::memory_order_relaxed)) return true;
  if (flags.pttActive.load(std::memory_order_relaxed)) return true;
  const uint64_t until = flags.pttHoldUntilMs.load(std::memory_order_relaxed);
  return until != 0 && platform::unix_time_ms(clock) < until;
}

// Whether a queue holds audio or was given audio since the last look.
bool any_queued(const std::vector<PlaybackQueuePtr>& queues, std::vector<uint64_t>& totals) {
  const bool first = totals.size() != queues.size();
  if (first) totals.assign(queues.size(), 0);
  bool playing = false;
  for (size_t i = 0; i < queues.size(); ++i) {
    if (!queues[i]) continue;
    const uint64_t total = queues[i]->total.load(std::memory_order_relaxed);
    if (!first && total != totals[i]) playing = true;
    totals[i] = total;
    if (playback_queue_len(*queues[i]) > 0) playing = true;
  }
  return playing;
}

}  // namespace

// ---- Frames ----

std::pair<FrameSender, FrameReceiver> frame_channel_new() {
  return rt::bounded_channel<Frame>(kFrameChannelCap);
}

rt::SendResult try_send_frame(const FrameSender& sender, const Frame& frame) {
  return sender.try_send(frame);
}

// ---- Shared records ----

CaptureFlagsPtr capture_flags_new(bool agc, bool gate, uint32_t gateMs) {
  auto flags = std::make_shared<CaptureFlags>();
  flags->agc = agc;
  flags->gate = gate;
  flags->gateMs = gateMs;
  return flags;
}

CaptureConfigs capture_configs(const Settings& settings) {
  CaptureConfigs configs;
  configs.mic = {.agc = settings.micAgc,
                 .gate = settings.micGate,
                 .gateMs = settings.gateMs,
                 .noiseSuppression = settings.noiseSuppression,
                 .echoCancel = settings.echoCancel,
                 .raw = settings.micRaw};
  configs.call = {.gate = settings.callGate, .gateMs = settings.gateMs};
  return configs;
}

CaptureFlagsPtr capture_flags_new(const CaptureConfig& config) {
  auto flags = capture_flags_new(config.agc, config.gate, config.gateMs);
  flags->noiseSuppression.store(config.noiseSuppression);
  flags->echoCancel.store(config.echoCancel);
  flags->raw.store(config.raw);
  return flags;
}

CaptureMetersPtr capture_meters_new() {
  return std::make_shared<CaptureMeters>();
}

std::optional<MicQuality> capture_meters_quality(CaptureMeters& meters) {
  MutexLock lock(meters.qualityMutex);
  return meters.quality;
}

// ---- Level window ----

std::optional<WindowLevels> level_window_push(LevelWindow& window, std::span<const int16_t> samples,
                                              double t) {
  if (samples.empty()) return std::nullopt;
  const double rms =
      std::sqrt(sum_squares(samples) / static_cast<double>(samples.size())) / 32768.0;
  const float rmsDb = to_db(rms);
  const uint32_t peak = max_magnitude(samples);
  const float peakDb = to_db(peak / 32768.0);
  if (!std::isnan(rmsDb)) window.maxRmsDb = std::max(window.maxRmsDb, rmsDb);
  window.maxPeakDb = std::max(window.maxPeakDb, peakDb);
  window.clip = window.clip || peak >= 32000;
  if (!window.start) window.start = t;
  if (t - *window.start < window.length) return std::nullopt;
  WindowLevels out{window.maxRmsDb, window.maxPeakDb, window.clip};
  window.lastRmsDb = out.rmsDb;
  window.lastPeakDb = out.peakDb;
  window.lastClip = out.clip;
  window.maxRmsDb = -90.0f;
  window.maxPeakDb = -90.0f;
  window.clip = false;
  window.start = t;
  return out;
}

// ---- Voice meter ----

VoiceMeter voice_meter_new(uint32_t rate, std::unique_ptr<NoiseSuppressor> detector) {
  VoiceMeter meter;
  meter.blockLen = std::max<uint64_t>(rate / 50, 1);
  if (rate == 48000) {
    if (!detector) detector = webrtc_noise_suppressor_new();
    if (detector) {
      meter.detector = std::move(detector);
      meter.hasDetector = true;
      meter.detectorIn.reserve(kSuppressorFrame);
      meter.detectorOut.resize(kSuppressorFrame);
    }
  }
  return meter;
}

namespace {

void add_probability(VoiceMeter& meter, float prob) {
  if (!std::isnan(prob)) meter.maxProb = std::max(meter.maxProb, prob);
}

// Levels of a run of samples that does not cross a block boundary.
void meter_run(VoiceMeter& meter, std::span<const int16_t> run) {
  double sum = 0.0;
  int32_t peak = 0;
  for (int16_t x : run) {
    sum += static_cast<double>(x) * static_cast<double>(x);
    peak = std::max(peak, std::abs(int32_t{x}));
  }
  meter.sumSq += sum;
  meter.count += run.size();
  if (peak >= 32000) meter.blockClip = true;
}

void close_block_if_full(VoiceMeter& meter) {
  if (meter.count < meter.blockLen) return;
  const double rms = std::sqrt(meter.sumSq / static_cast<double>(meter.count)) / 32768.0;
  meter.history.push_back({to_db(rms), meter.blockClip, meter.maxProb >= kVoiceThreshold});
  meter.sumSq = 0.0;
  meter.count = 0;
  meter.maxProb = 0.0f;
  meter.blockClip = false;
}

}  // namespace

VoiceMeter voice_meter_new_scored(uint32_t rate, bool voice) {
  VoiceMeter meter;
  meter.blockLen = std::max<uint64_t>(rate / 50, 1);
  meter.hasDetector = voice;
  return meter;
}

void voice_meter_push(VoiceMeter& meter, std::span<const int16_t> samples) {
  for (int16_t x : samples) {
    meter_run(meter, std::span<const int16_t>(&x, 1));
    if (meter.detector) {
      meter.detectorIn.push_back(static_cast<float>(x));
      if (meter.detectorIn.size() == kSuppressorFrame) {
        add_probability(
            meter,
            meter.detector->process(
                std::span<const float, kSuppressorFrame>(meter.detectorIn.data(), kSuppressorFrame),
                std::span<float, kSuppressorFrame>(meter.detectorOut.data(), kSuppressorFrame)));
        meter.detectorIn.clear();
      }
    }
    close_block_if_full(meter);
  }
}

void voice_meter_push_scored(VoiceMeter& meter, std::span<const int16_t> samples,
                             std::span<const VoiceScore> scores) {
  // Runs end at block boundaries and where a scored frame completes.
  size_t next = 0;
  size_t at = 0;
  while (at < samples.size()) {
    size_t stop = std::min<size_t>(samples.size(), at + (meter.blockLen - meter.count));
    if (next < scores.size()) stop = std::min(stop, std::max(scores[next].end, at + 1));
    meter_run(meter, samples.subspan(at, stop - at));
    at = stop;
    for (; next < scores.size() && scores[next].end <= at; ++next)
      add_probability(meter, scores[next].probability);
    close_block_if_full(meter);
  }
  // A frame completing with an empty push counts for the open block.
  for (; next < scores.size(); ++next) add_probability(meter, scores[next].probability);
}

bool voice_meter_voice_now(const VoiceMeter& meter) {
  const size_t m = meter.history.size();
  if (m < 3) return false;
  if (meter.hasDetector) {
    for (size_t i = m - 3; i < m; ++i)
      if (meter.history[i].voice) return true;
    return false;
  }
  // A fixed buffer: this runs for every block on the processing thread.
  std::array<float, 400> levels{};
  const size_t n = std::min<size_t>(m, levels.size());
  for (size_t i = 0; i < n; ++i) levels[i] = meter.history[m - n + i].db;
  const size_t index = std::min<size_t>(static_cast<size_t>(std::llround((n - 1) * 0.1)), n - 1);
  std::nth_element(levels.begin(), levels.begin() + static_cast<ptrdiff_t>(index),
                   levels.begin() + static_cast<ptrdiff_t>(n));
  const float floor = levels[index];
  for (size_t i = m - 3; i < m; ++i)
    if (meter.history[i].db > floor + 12.0f) return true;
  return false;
}

// ---- Capture context ----

CaptureCtx capture_ctx_new(FrameSender frameSender, CaptureFlagsPtr flags, CaptureMetersPtr meters,
                           PlaybackQueuePtr gateQueue, platform::Clock& clock) {
  CaptureCtx ctx;
  ctx.clock = &clock;
  ctx.start = clock.now();
  ctx.gateS = flags->gateMs / 1000.0;
  ctx.agcOn = flags->agc;
  ctx.flags = std::move(flags);
  ctx.meters = std::move(meters);
  ctx.frameSender = std::move(frameSender);
  ctx.gateQueue = std::move(gateQueue);
  ctx.pending.reserve(8192);
  return ctx;
}

double capture_ctx_seconds(const CaptureCtx& ctx) {
  return std::chrono::duration<double>(ctx.clock->now() - ctx.start).count();
}

bool capture_live(const CaptureFlags& flags, platform::Clock& clock) {
  return !flags.muted.load(std::memory_order_relaxed) &&
         !flags.held.load(std::memory_order_relaxed) && ptt_open(flags, clock);
}

void capture_record_quality(CaptureCtx& ctx, const std::optional<MicQuality>& quality) {
  if (quality && capture_live(*ctx.flags, *ctx.clock)) {
    if (quality->level == MicLevel::Poor) {
      ctx.poorStreak += 1;
      ctx.okStreak = 0;
      if (ctx.poorStreak >= ctx.poorAfter) ctx.poor = true;
    } else {
      ctx.okStreak += 1;
      ctx.poorStreak = 0;
      if (ctx.okStreak >= ctx.okAfter) ctx.poor = false;
    }
  }
  {
    MutexLock lock(ctx.meters->qualityMutex);
    ctx.meters->quality = quality;
  }
  ctx.meters->poor.store(ctx.poor, std::memory_order_relaxed);
}

void update_mic_levels(CaptureCtx& ctx, std::span<const int16_t> samples, double t) {
  if (auto levels = level_window_push(ctx.levelWindow, samples, t)) {
    ctx.meters->micDb.store(std::max(levels->rmsDb, -90.0f), std::memory_order_relaxed);
    ctx.meters->micPeakDb.store(std::max(levels->peakDb, -90.0f), std::memory_order_relaxed);
    ctx.meters->clip.store(levels->clip, std::memory_order_relaxed);
  }
}

bool update_silence_state(CaptureCtx& ctx, float rms, double t) {
  if (ctx.voiceRms > 0.0f && rms >= ctx.voiceRms) ctx.lastVoice = t;
  if (rms < ctx.silenceRms) {
    if (!ctx.silenceSince) ctx.silenceSince = t;
    if (t - *ctx.silenceSince >= ctx.minSilenceS)
      return !ctx.lastVoice || t - *ctx.lastVoice >= ctx.voiceWindowS;
    return false;
  }
  ctx.silenceSince.reset();
  return false;
}

void meter_block_levels(CaptureCtx& ctx, std::span<const int16_t> samples, double t) {
  if (samples.empty()) return;
  const float rms =
      static_cast<float>(std::sqrt(sum_squares(samples) / static_cast<double>(samples.size())));
  if (rms >= ctx.heldRms || t - ctx.heldAt > 2.0) {
    ctx.heldRms = rms;
    ctx.heldAt = t;
  }
  ctx.meters->heldRms.store(ctx.heldRms, std::memory_order_relaxed);
  update_mic_levels(ctx, samples, t);
  ctx.meters->silent.store(update_silence_state(ctx, rms, t), std::memory_order_relaxed);
}

// ---- Frame chunker ----

FrameChunker::FrameChunker(CaptureCtx& ctx) : ctx_(ctx) {
  const CaptureFlags& flags = *ctx_.flags;
  if (flags.agc != ctx_.agcOn) {
    ctx_.gain = 1.0f;
    ctx_.target = 12000.0f;
    ctx_.maxGain = 16.0f;
    ctx_.tracker = 0.0f;
    ctx_.agcOn = flags.agc;
  }
  ctx_.gateS = flags.gateMs / 1000.0;
  gateOn_ = flags.gate && !flags.callVoice.load(std::memory_order_relaxed);
}

void FrameChunker::push(std::span<const int16_t> samples) {
  ctx_.pending.insert(ctx_.pending.end(), samples.begin(), samples.end());
  const size_t whole = ctx_.pending.size() / kFrameSamples;
  Frame frame;
  for (size_t f = 0; f < whole; ++f) {
    std::copy_n(ctx_.pending.begin() + static_cast<ptrdiff_t>(f * kFrameSamples), kFrameSamples,
                frame.begin());
    const size_t after = ctx_.pending.size() - (f + 1) * kFrameSamples;
    cut(frame, ctx_.backlogS + static_cast<double>(after) / kFrameRate);
  }
  ctx_.pending.erase(ctx_.pending.begin(),
                     ctx_.pending.begin() + static_cast<ptrdiff_t>(whole * kFrameSamples));
}

void FrameChunker::cut(Frame& frame, double ago) {
  const double t = capture_ctx_seconds(ctx_);
  if (!ctx_.levelsMeasured) meter_block_levels(ctx_, frame, t);
  const bool queued = any_queued(ctx_.guardQueues, ctx_.guardTotals);
  const bool playingNow = ctx_.flags->playbackHold.load(std::memory_order_relaxed) || queued;
  const bool guardHold = echo_guard(playingNow, t, t - ago);
  apply_gain(frame);
  meter_frame(frame, playingNow);
  if (!ptt_open(*ctx_.flags, *ctx_.clock)) {
    ctx_.meters->pttMuted.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  send(silenced(guardHold, t) ? kSilence : frame);
}

bool FrameChunker::echo_guard(bool playingNow, double t, double captured) {
  if (!playingNow) return captured < ctx_.holdUntil;
  ctx_.holdUntil = t + ctx_.holdS;
  return true;
}

void FrameChunker::apply_gain(Frame& frame) {
  if (!ctx_.agcOn) return;
  const float peak = static_cast<float>(max_magnitude(frame));
  if (peak * ctx_.gain > 2000.0f) {
    const float decayed = ctx_.tracker * 0.995f;
    ctx_.tracker = (std::isnan(decayed) || peak > decayed) ? peak : decayed;
    ctx_.gain = std::min(ctx_.maxGain, std::max(1.0f, ctx_.target / std::max(ctx_.tracker, 1.0f)));
  }
  if (ctx_.gain != 1.0f)
    for (int16_t& x : frame) x = clamp_i16(static_cast<float>(x) * ctx_.gain);
}

void FrameChunker::meter_frame(const Frame& frame, bool playingNow) {
  CaptureMeters& meters = *ctx_.meters;
  const float p = static_cast<float>(max_magnitude(frame)) / 32768.0f;
  meters.peak.store(p, std::memory_order_relaxed);
  if (p >= 0.02f) meters.voiced.fetch_add(1, std::memory_order_relaxed);
  if (p >= 0.99f) meters.clipped.fetch_add(1, std::memory_order_relaxed);
  if (!playingNow && p >= 0.02f) meters.voicedNoPlayback.fetch_add(1, std::memory_order_relaxed);
}

bool FrameChunker::silenced(bool guardHold, double t) {
  const CaptureFlags& flags = *ctx_.flags;
  CaptureMeters& meters = *ctx_.meters;
  if (flags.muted.load(std::memory_order_relaxed)) {
    meters.mutedFrames.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool gated = false;
  if (guardHold || flags.held.load(std::memory_order_relaxed)) {
    gated = true;
  } else if (gateOn_ && ctx_.gateQueue && playback_queue_len(*ctx_.gateQueue) > 0) {
    ctx_.gateUntil = t + ctx_.gateS;
    gated = true;
  } else if (gateOn_ && t < ctx_.gateUntil) {
    gated = true;
  }
  if (gated) meters.gated.fetch_add(1, std::memory_order_relaxed);
  return gated;
}

void FrameChunker::send(const Frame& frame) {
  CaptureMeters& meters = *ctx_.meters;
  switch (try_send_frame(ctx_.frameSender, frame)) {
    case rt::SendResult::sent:
      meters.sent.fetch_add(1, std::memory_order_relaxed);
      break;
    case rt::SendResult::full:
      meters.dropped.fetch_add(1, std::memory_order_relaxed);
      break;
    case rt::SendResult::closed:
      break;
  }
}

void send_capture_frames(CaptureCtx& ctx, std::span<const int16_t> samples) {
  FrameChunker(ctx).push(samples);
}

}  // namespace tolvera
