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

// Runs `engine` on every whole 480-sample frame of `in` appended to `pending`, recording
// where in the block each frame completed; the rest (at most 479 samples) waits.
template <class OnFrame>
void score_frames(CaptureProcessor& p, NoiseSuppressor& engine, std::vector<float>& pending,
                  std::span<const int16_t> in, OnFrame on_frame) {
  const size_t before = pending.size();
  for (int16_t s : in) pending.push_back(static_cast<float>(s));
  size_t used = 0;
  DenormalGuard denormals;
  while (pending.size() - used >= kSuppressorFrame) {
    const float prob = engine.process(
        std::span<const float, kSuppressorFrame>(pending.data() + used, kSuppressorFrame), p.nsOut);
    used += kSuppressorFrame;
    p.scores.push_back({used - before, prob});
    on_frame();
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(used));
}

// Leaves the cleaned block in `scratch`.
void suppression_stage(CaptureProcessor& p) {
  const bool on = p.flags->noiseSuppression.load(std::memory_order_relaxed);
  if (on != p.nsActive) {
    p.nsIn.clear();
    p.detectorIn.clear();
    p.nsActive = on;
  }
  if (!on) return;
  p.scratch.clear();
  score_frames(p, *p.suppressor, p.nsIn, p.work, [&] {
    for (float y : p.nsOut) p.scratch.push_back(units_to_i16(y));
  });
}

void detector_stage(CaptureProcessor& p) {
  if (!p.detector) {
    p.detector = p.factory->suppressor();
    if (!p.detector) return;
    p.detectorIn.reserve(p.nsIn.capacity());
  }
  score_frames(p, *p.detector, p.detectorIn, p.work, [] {});
}

void quality_stage(CaptureProcessor& p) {
  CaptureCtx& ctx = p.ctx;
  if (!ctx.voiceMeter || ctx.meterRate != p.rate) {
    ctx.voiceMeter = voice_meter_new_scored(p.rate, p.suppressor != nullptr);
    ctx.voiceMeter->raw = p.flags->raw.load(std::memory_order_relaxed);
    ctx.meterRate = p.rate;
    ctx.meterSamples = 0;
  }
  VoiceMeter& meter = *ctx.voiceMeter;
  voice_meter_push_scored(meter, p.work, p.scores);
  ctx.meterSamples += p.work.size();
  if (ctx.meterSamples >= ctx.meterRate) {
    ctx.meterSamples -= ctx.meterRate;
    capture_record_quality(ctx, measure_take(meter));
  }
  ctx.meters->voice.store(voice_meter_voice_now(meter), std::memory_order_relaxed);
}

}  // namespace

// ---- Echo stage ----

EchoStage::EchoStage(uint32_t captureRate, std::unique_ptr<EchoCanceller> canceller,
                     EchoRefRingPtr ref, EchoStatsPtr stats)
    : canceller_(std::move(canceller)),
      ref_(std::move(ref)),
      stats_(std::move(stats)),
      frameLen_(captureRate / 100) {
  captureIn_.reserve(frameLen_ * 2 + kCaptureBlockMax);
  captureOut_.resize(frameLen_);
  renderIn_.reserve(kEchoRefCap + 1280);
  farScratch_.resize(kEchoRefCap);
  processed_.reserve(frameLen_ + kCaptureBlockMax * 2);
}

void EchoStage::process(bool wanted, std::vector<int16_t>& work, std::vector<int16_t>& scratch) {
  if (!wanted) {
    echo_ref_ring_clear(*ref_);
    if (engaged_) disengage(work, scratch);
    return;
  }
  if (!engaged_) engage();
  DenormalGuard denormals;
  // Far end first, so the canceller has the reference before the capture it echoes in.
  if (feed_far_end()) lastLoudFrame_ = frameCounter_;
  cancel_frames(work);
}

void EchoStage::engage() {
  engaged_ = true;
  stats_->on.store(true, std::memory_order_relaxed);
  echo_ref_ring_clear(*ref_);
}

void EchoStage::disengage(std::vector<int16_t>& work, std::vector<int16_t>& scratch) {
  engaged_ = false;
  stats_->on.store(false, std::memory_order_relaxed);
  // What waited for a whole canceller frame goes out ahead of this block.
  scratch.clear();
  for (float v : captureIn_) scratch.push_back(float_to_i16(v));
  captureIn_.clear();
  scratch.insert(scratch.end(), work.begin(), work.end());
  work.swap(scratch);
}

bool EchoStage::feed_far_end() {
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
  size_t used = 0;
  while (renderIn_.size() - used >= kEchoRenderFrame) {
    (void)canceller_->process_render(
        std::span<const float>(renderIn_.data() + used, kEchoRenderFrame));
    used += kEchoRenderFrame;
  }
  renderIn_.erase(renderIn_.begin(), renderIn_.begin() + static_cast<ptrdiff_t>(used));
  return far > 0 && static_cast<float>(std::sqrt(farSum / static_cast<double>(far))) >= 30.0f;
}

void EchoStage::cancel_frames(std::vector<int16_t>& work) {
  for (int16_t s : work) captureIn_.push_back(static_cast<float>(s) / 32768.0f);
  processed_.clear();
  const size_t n = frameLen_;
  size_t taken = 0;
  while (n > 0 && captureIn_.size() - taken >= n) {
    const std::span<const float> in(captureIn_.data() + taken, n);
    taken += n;
    canceller_->set_stream_delay_ms(kEchoStreamDelayMs);
    if (!canceller_->process_capture(in, captureOut_))
      std::copy(in.begin(), in.end(), captureOut_.begin());
    double inPower = 0.0, outPower = 0.0;
    for (size_t i = 0; i < n; ++i) {
      processed_.push_back(float_to_i16(captureOut_[i]));
      inPower += double{in[i]} * double{in[i]};
      outPower += double{captureOut_[i]} * double{captureOut_[i]};
    }
    count_frame(inPower / static_cast<double>(n), outPower / static_cast<double>(n));
  }
  captureIn_.erase(captureIn_.begin(), captureIn_.begin() + static_cast<ptrdiff_t>(taken));
  work.swap(processed_);
}

void EchoStage::count_frame(double inPower, double outPower) {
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
  if (echoRef && factory.canceller) {
    if (auto canceller = factory.canceller(captureRate))
      p.echo.emplace(captureRate, std::move(canceller), std::move(echoRef),
                     p.ctx.meters->echoStats);
  }
  const size_t echoFrame = p.echo ? p.echo->frame_length() : 0;
  if (flags && captureRate == 48000 && factory.suppressor) {
    p.suppressor = factory.suppressor();
    p.nsIn.reserve(960 + kCaptureBlockMax);
    p.scores.reserve((kSuppressorFrame + kCaptureBlockMax + echoFrame) / kSuppressorFrame + 2);
  }
  p.qualityOn = flags != nullptr;
  p.flags = std::move(flags);
  p.resampler = resampler_new(std::max<uint32_t>(captureRate, 1), kFrameRate);
  const size_t room = kCaptureBlockMax * 2 + echoFrame + kSuppressorFrame;
  p.work.reserve(room);
  p.scratch.reserve(room);
  p.resampled.reserve(resample_max_output(p.resampler, room));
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
  p.work.assign(block.begin(), block.end());
  if (p.echo)
    p.echo->process(p.flags && p.flags->echoCancel.load(std::memory_order_relaxed), p.work,
                    p.scratch);
  // The suppressor runs ahead of the meter so the meter can take its voice probabilities;
  // the meter still measures the block as it was before suppression.
  p.scores.clear();
  if (p.suppressor) {
    suppression_stage(p);
    if (!p.nsActive && p.qualityOn) detector_stage(p);
  }
  if (p.qualityOn) quality_stage(p);
  if (p.nsActive) p.work.swap(p.scratch);
  resample_i16_into(p.resampler, p.work, p.resampled);
  send_capture_frames(ctx, p.resampled);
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
