#include "audio/capture_dsp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::audio::streams";
// A microphone whose floor (dBFS) stays at or below kCleanFloorDb for kCleanSeconds goes
// without the suppressor, until a second's floor rises above it.
constexpr float kCleanFloorDb = -60.0f;
constexpr uint32_t kCleanSeconds = 3;

// Rounds half away from zero and clamps; NaN gives 0. Inline, as std::round is a library
// call on the baseline instruction set and this runs for every sample.
int16_t units_to_i16(float y) {
  if (!(y > -32768.5f)) return std::isnan(y) ? 0 : -32768;
  if (y >= 32767.5f) return 32767;
  return static_cast<int16_t>(static_cast<int32_t>(y + std::copysign(0.5f, y)));
}

int16_t float_to_i16(float y) {
  return units_to_i16(y * 32768.0f);
}

// Flush-to-zero and denormals-are-zero while the float engines run: denormal samples in
// their filter tails would otherwise cost many times the normal work.
class DenormalGuard {
 public:
#if defined(__SSE__)
  DenormalGuard() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | 0x8040u);
  }
  ~DenormalGuard() {
    _mm_setcsr(saved_);
  }

 private:
  unsigned saved_;
#else
  DenormalGuard() = default;
#endif
};

template <class Downmix, class Sample>
void offer_interleaved(const CaptureSender& sender, uint32_t channels, std::span<const Sample> in,
                       Downmix downmix) {
  // Mono 16-bit blocks keep every sample; wider blocks only whole frames.
  const uint32_t c = std::max<uint32_t>(channels, 1);
  const size_t stride = kCaptureBlockMax * c;
  if (in.empty()) return;
  for (size_t offset = 0; offset < in.size(); offset += stride) {
    const auto piece = in.subspan(offset, std::min(stride, in.size() - offset));
    CaptureBlock block;
    block.size = static_cast<uint32_t>(downmix(piece, channels, block.samples));
    if (block.size == 0) continue;
    (void)sender.try_send(block);
  }
}

// The detector engine on every whole frame of the block, for its voice probabilities only;
// the rest (under one frame) waits.
void detector_stage(CaptureProcessor& p) {
  if (!p.detector) {
    p.detector = p.factory->engine();
    if (!p.detector || !p.detector->set_stages(false, true)) {
      p.detector.reset();
      return;
    }
    p.detectorIn.reserve(kEngineFrame + p.resampled.capacity());
  }
  const size_t before = p.detectorIn.size();
  for (int16_t s : p.resampled) p.detectorIn.push_back(static_cast<float>(s) / 32768.0f);
  size_t used = 0;
  DenormalGuard denormals;
  while (p.detectorIn.size() - used >= kEngineFrame) {
    const std::span<const float> in(p.detectorIn.data() + used, kEngineFrame);
    used += kEngineFrame;
    const float prob =
        p.detector->process_capture(in, p.detectorOut) ? p.detector->voice_probability() : 0.0f;
    p.scores.push_back({used - before, prob});
  }
  p.detectorIn.erase(p.detectorIn.begin(), p.detectorIn.begin() + static_cast<ptrdiff_t>(used));
}

// The 10th-percentile block level of the last second; none before half a second. A fixed
// buffer: this runs on the processing thread.
std::optional<float> recent_floor(const VoiceMeter& meter) {
  const size_t m = meter.history.size();
  if (m < 25) return std::nullopt;
  std::array<float, 50> levels{};
  const size_t n = std::min(m, levels.size());
  for (size_t i = 0; i < n; ++i) levels[i] = meter.history[m - n + i].db;
  const auto at = levels.begin() + static_cast<ptrdiff_t>(n / 10);
  std::nth_element(levels.begin(), at, levels.begin() + static_cast<ptrdiff_t>(n));
  return *at;
}

void quality_stage(CaptureProcessor& p) {
  CaptureCtx& ctx = p.ctx;
  if (!ctx.voiceMeter || ctx.meterRate != kFrameRate) {
    ctx.voiceMeter = voice_meter_new_scored(kFrameRate, p.suppression);
    ctx.voiceMeter->raw = p.flags->raw.load(std::memory_order_relaxed);
    ctx.meterRate = kFrameRate;
    ctx.meterSamples = 0;
  }
  VoiceMeter& meter = *ctx.voiceMeter;
  voice_meter_push_scored(meter, p.resampled, p.scores);
  ctx.meterSamples += p.resampled.size();
  if (ctx.meterSamples >= ctx.meterRate) {
    ctx.meterSamples -= ctx.meterRate;
    capture_record_quality(ctx, measure_take(meter));
    if (const auto floor = recent_floor(meter)) {
      if (*floor > kCleanFloorDb) {
        p.noisy = true;
        p.cleanSeconds = 0;
      } else if (++p.cleanSeconds >= kCleanSeconds) {
        p.noisy = false;
      }
    }
  }
  ctx.meters->voice.store(voice_meter_voice_now(meter), std::memory_order_relaxed);
}

}  // namespace

// ---- Engine stage ----

EngineStage::EngineStage(std::unique_ptr<CaptureEngine> engine, EchoRefRingPtr ref,
                         EchoStatsPtr stats)
    : engine_(std::move(engine)), ref_(std::move(ref)), stats_(std::move(stats)) {
  captureIn_.reserve(kEngineFrame * 2 + kCaptureBlockMax * 3);
  processed_.reserve(kEngineFrame + kCaptureBlockMax * 3);
  if (ref_) {
    renderIn_.reserve(kEchoRefCap + 1280);
    farScratch_.resize(kEchoRefCap);
  }
}

void EngineStage::process(bool echo, bool suppression, std::vector<int16_t>& work,
                          std::vector<int16_t>& scratch, std::vector<VoiceScore>& scores) {
  set_echo(echo && ref_);
  if (!echoOn_ && !suppression) {
    if (!captureIn_.empty()) flush(work, scratch);
    // Off, so a stage switched on again starts afresh.
    if (engineEcho_ || engineSuppression_) {
      (void)engine_->set_stages(false, false);
      engineEcho_ = engineSuppression_ = false;
    }
    return;
  }
  if (echoOn_ && take_far_end()) lastLoudFrame_ = frameCounter_;
  const bool cancelling = echoOn_ && far_active();
  if (cancelling != engineEcho_ || suppression != engineSuppression_) {
    (void)engine_->set_stages(cancelling, suppression);
    engineEcho_ = cancelling;
    engineSuppression_ = suppression;
  }
  DenormalGuard denormals;
  // Far end first, so the canceller has the reference before the capture it echoes in.
  if (echoOn_) feed_far_end(cancelling);
  run_frames(cancelling, suppression, work, scores);
}

bool EngineStage::far_active() const {
  return lastLoudFrame_ && frameCounter_ - *lastLoudFrame_ <= 200;
}

void EngineStage::set_echo(bool on) {
  if (!ref_) return;
  if (!on) {
    echo_ref_ring_clear(*ref_);
    if (echoOn_) {
      echoOn_ = false;
      stats_->on.store(false, std::memory_order_relaxed);
    }
    return;
  }
  if (echoOn_) return;
  echoOn_ = true;
  stats_->on.store(true, std::memory_order_relaxed);
  echo_ref_ring_clear(*ref_);
}

void EngineStage::flush(std::vector<int16_t>& work, std::vector<int16_t>& scratch) {
  // What waited for a whole frame goes out ahead of this block.
  scratch.clear();
  for (float v : captureIn_) scratch.push_back(float_to_i16(v));
  captureIn_.clear();
  scratch.insert(scratch.end(), work.begin(), work.end());
  work.swap(scratch);
}

bool EngineStage::take_far_end() {
  const size_t far = echo_ref_ring_take(*ref_, farScratch_);
  double farSum = 0.0;
  for (size_t i = 0; i < far; ++i) {
    const int16_t s = farScratch_[i];
    farSum += static_cast<double>(s) * static_cast<double>(s);
    uint32_t x = dither_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    dither_ = x;
    const double u = x / 4294967296.0;
    renderIn_.push_back(static_cast<float>(s / 32768.0 + (u - 0.5) * 2.0 * 0.00001));
  }
  return far > 0 && static_cast<float>(std::sqrt(farSum / static_cast<double>(far))) >= 30.0f;
}

void EngineStage::feed_far_end(bool cancelling) {
  size_t used = 0;
  while (renderIn_.size() - used >= kEchoRenderFrame) {
    if (cancelling)
      (void)engine_->process_render(
          std::span<const float>(renderIn_.data() + used, kEchoRenderFrame));
    used += kEchoRenderFrame;
  }
  renderIn_.erase(renderIn_.begin(), renderIn_.begin() + static_cast<ptrdiff_t>(used));
}

void EngineStage::run_frames(bool cancelling, bool suppression, std::vector<int16_t>& work,
                             std::vector<VoiceScore>& scores) {
  const size_t before = captureIn_.size();
  for (int16_t s : work) captureIn_.push_back(static_cast<float>(s) / 32768.0f);
  processed_.clear();
  constexpr size_t n = kEngineFrame;
  size_t taken = 0;
  while (captureIn_.size() - taken >= n) {
    const std::span<const float> in(captureIn_.data() + taken, n);
    taken += n;
    if (cancelling) engine_->set_stream_delay_ms(kEchoStreamDelayMs);
    double inPower = 0.0;
    for (float x : in) inPower += double{x} * double{x};
    inPower /= static_cast<double>(n);
    double echoOut = inPower;
    float prob = 0.0f;
    if (!cancelling && !suppression) {
      // Echo switched on with nothing to cancel: the frame passes as it is.
      std::copy(in.begin(), in.end(), captureOut_.begin());
    } else if (engine_->process_capture(in, captureOut_)) {
      echoOut = engine_->echo_output_power();
      prob = engine_->voice_probability();
    } else {
      std::copy(in.begin(), in.end(), captureOut_.begin());
    }
    for (float y : captureOut_) processed_.push_back(float_to_i16(y));
    if (suppression) scores.push_back({taken - before, prob});
    if (echoOn_) count_frame(inPower, echoOut);
  }
  captureIn_.erase(captureIn_.begin(), captureIn_.begin() + static_cast<ptrdiff_t>(taken));
  work.swap(processed_);
}

void EngineStage::count_frame(double inPower, double outPower) {
  frameCounter_ += 1;
  if (lastLoudFrame_ && frameCounter_ - *lastLoudFrame_ <= 200) {
    farActiveFrames_ += 1;
    sumIn_ += inPower;
    sumOut_ += outPower;
    windowFrames_ += 1;
  }
  if (frameCounter_ % 100 != 0) return;
  EchoStats& stats = *stats_;
  if (windowFrames_ >= 50) {
    const float removedDb =
        static_cast<float>(10.0 * std::log10(sumIn_ / std::max(sumOut_, 1e-12)));
    stats.removedDb.store(removedDb, std::memory_order_relaxed);
    const double nearRms = std::sqrt(sumIn_ / windowFrames_) * 32768.0;
    if (removedDb > 6.0f && nearRms > 65.0) cancelledFrames_ += windowFrames_;
  }
  windowFrames_ = 0;
  sumIn_ = sumOut_ = 0.0;
  if (farActiveFrames_ > 6000) {
    farActiveFrames_ /= 2;
    cancelledFrames_ /= 2;
  }
  stats.farActiveS.store(static_cast<float>(farActiveFrames_) / 100.0f, std::memory_order_relaxed);
  stats.cancelledS.store(static_cast<float>(std::min(farActiveFrames_, cancelledFrames_)) / 100.0f,
                         std::memory_order_relaxed);
}

// ---- Capture queue ----

std::pair<CaptureSender, CaptureReceiver> capture_queue_new() {
  return rt::bounded_channel<CaptureBlock>(kCaptureQueueCap);
}

rt::SendResult capture_queue_try_send(const CaptureSender& sender, std::span<const int16_t> mono) {
  rt::SendResult last = rt::SendResult::sent;
  for (size_t offset = 0; offset < mono.size(); offset += kCaptureBlockMax) {
    CaptureBlock block;
    block.size = static_cast<uint32_t>(std::min(kCaptureBlockMax, mono.size() - offset));
    std::copy_n(mono.begin() + static_cast<ptrdiff_t>(offset), block.size, block.samples.begin());
    last = sender.try_send(block);
  }
  return last;
}

void capture_callback_f32(const CaptureSender& sender, uint32_t channels,
                          std::span<const float> samples) {
  offer_interleaved(sender, channels, samples,
                    [](std::span<const float> in, uint32_t c, std::span<int16_t> out) {
                      return downmix_f32_to_i16_into(in, std::max<uint32_t>(c, 1), out);
                    });
}

void capture_callback_i16(const CaptureSender& sender, uint32_t channels,
                          std::span<const int16_t> samples) {
  offer_interleaved(sender, channels, samples,
                    [](std::span<const int16_t> in, uint32_t c, std::span<int16_t> out) {
                      return downmix_i16_into(in, std::max<uint32_t>(c, 1), out);
                    });
}

// ---- Processor ----

CaptureProcessor capture_processor_new(uint32_t captureRate, CaptureCtx ctx, CaptureFlagsPtr flags,
                                       EchoRefRingPtr echoRef, const ProcessingFactory& factory) {
  CaptureProcessor p;
  p.ctx = std::move(ctx);
  p.rate = captureRate;
  p.factory = &factory;
  p.resampler = resampler_new(std::max<uint32_t>(captureRate, 1), kFrameRate);
  const bool suppression = flags && captureRate == 48000;
  if ((echoRef || suppression) && factory.engine) {
    if (auto engine = factory.engine()) {
      p.engine.emplace(std::move(engine), std::move(echoRef), p.ctx.meters->echoStats);
      p.suppression = suppression;
    }
  }
  p.qualityOn = flags != nullptr;
  p.flags = std::move(flags);
  const size_t room = resample_max_output(p.resampler, kCaptureBlockMax) + kEngineFrame * 2;
  p.resampled.reserve(room);
  p.work.reserve(room);
  p.scratch.reserve(room);
  if (p.suppression) p.scores.reserve(room / kEngineFrame + 2);
  return p;
}

void capture_process_block(CaptureProcessor& p, std::span<const int16_t> block) {
  CaptureCtx& ctx = p.ctx;
  const double t = capture_ctx_seconds(ctx);
  if (!block.empty()) {
    const auto zero = std::count(block.begin(), block.end(), int16_t{0});
    ctx.meters->totalSamples.fetch_add(block.size(), std::memory_order_relaxed);
    ctx.meters->nonSilentSamples.fetch_add(block.size() - static_cast<size_t>(zero),
                                           std::memory_order_relaxed);
    ctx.levelsMeasured = true;
    meter_block_levels(ctx, block, t);
  }
  // Everything after the levels runs at the rate the frames go out at.
  resample_i16_into(p.resampler, block, p.resampled);
  p.work.assign(p.resampled.begin(), p.resampled.end());
  p.scores.clear();
  const bool suppress =
      p.suppression && p.noisy && p.flags->noiseSuppression.load(std::memory_order_relaxed);
  if (p.engine) {
    const bool echo = p.flags && p.flags->echoCancel.load(std::memory_order_relaxed);
    p.engine->process(echo, suppress, p.work, p.scratch, p.scores);
  }
  if (p.qualityOn) {
    // The meter measures the block as captured, before the engine; its voice comes from the
    // engine's frames or, with suppression off, from the detector's.
    if (p.suppression && !suppress) detector_stage(p);
    if (suppress) p.detectorIn.clear();
    quality_stage(p);
  }
  send_capture_frames(ctx, p.work);
}

void capture_dsp_thread(std::string tag, CaptureProcessor processor, CaptureReceiver receiver) {
  uint64_t reported = 0;
  for (;;) {
    auto block = receiver.receive();
    if (!block) break;
    // Blocks of one device are of one size, near enough to count what waits behind this one.
    processor.ctx.backlogS =
        static_cast<double>(receiver.size()) * block->size / std::max<uint32_t>(processor.rate, 1);
    capture_process_block(processor, block->view());
    const uint64_t dropped = receiver.dropped();
    if (dropped != reported) {
      log::warn(kLogTarget, "[audio:{}] fila da captura cheia: {} blocos descartados", tag,
                dropped - reported);
      reported = dropped;
    }
  }
}

std::expected<CaptureSender, std::string> spawn_capture_dsp(std::string tag,
                                                            CaptureProcessor processor) {
  auto [sender, receiver] = capture_queue_new();
  // The thread helper takes a copyable body; the processor itself moves only.
  auto state = std::make_shared<std::pair<CaptureProcessor, CaptureReceiver>>(std::move(processor),
                                                                              std::move(receiver));
  auto thread = spawn_named_thread(fmt::format("vq-{}-dsp", tag), [state, tag]() mutable {
    auto owned = std::move(*state);
    state.reset();
    capture_dsp_thread(tag, std::move(owned.first), std::move(owned.second));
  });
  if (!thread)
    return std::unexpected(fmt::format("thread de processamento da captura: {}", thread.error()));
  thread->detach();
  return std::move(sender);
}

}  // namespace tolvera
