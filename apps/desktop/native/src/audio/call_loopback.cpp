#include "audio/call_loopback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>

#include "audio/dsp.hpp"
#include "audio/streams.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "platform/processes.hpp"

namespace tolvera {

float duck_compensation_gain(bool one_to_one_active, float applied_factor) {
  if (!one_to_one_active || !std::isfinite(applied_factor) || applied_factor >= 1.0f) return 1.0f;
  return 1.0f / std::max(applied_factor, 0.01f);
}

void apply_gain_i16(std::span<int16_t> samples, float g) {
  if (std::fabs(g - 1.0f) <= 0x1p-23f) return;
  for (auto& s : samples) {
    const float v = std::round(static_cast<float>(s) * g);
    s = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
}

std::expected<size_t, std::string> match_output_name(std::string_view wanted,
                                                     const std::vector<std::string>& names) {
  const std::string want = to_lower(wanted);
  std::optional<size_t> containing;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string have = to_lower(names[i]);
    if (have == want) return i;
    if (!containing && have.find(want) != std::string::npos) containing = i;
  }
  if (containing) return *containing;
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += names[i];
  }
  return std::unexpected(
      fmt::format("nenhuma saída PulseAudio parecida com \"{}\"; existem: {}", wanted, list));
}

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kProcessRate = 48000;
constexpr uint16_t kProcessChannels = 2;
constexpr uint64_t kSilenceSlack = 640;  // 40 ms at 16 kHz
constexpr auto kPass = 10ms;
constexpr auto kFailedPass = 20ms;
constexpr auto kProcessCheck = 1s;
constexpr auto kProcessFailureLimit = 1499ms;

// Interleaved float samples from the device callback to the loopback thread: one producer,
// one consumer, no lock, no allocation after construction. A full queue drops what does not
// fit, as a device buffer overrun would.
class CaptureFifo {
 public:
  explicit CaptureFifo(size_t capacity) : buf_(std::max<size_t>(capacity, 1)) {}

  template <class T, class Convert>
  void push(std::span<const T> values, Convert convert) {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_acquire);
    const size_t room = buf_.size() - (head - tail);
    const size_t n = std::min(room, values.size());
    // At most two runs, before and after the wrap: no division per sample on the stream's
    // thread, which this runs on for every block the device hands over.
    const size_t start = head % buf_.size();
    const size_t first = std::min(n, buf_.size() - start);
    std::transform(values.begin(), values.begin() + first, buf_.begin() + start, convert);
    std::transform(values.begin() + first, values.begin() + n, buf_.begin(), convert);
    head_.store(head + n, std::memory_order_release);
  }

  // Samples waiting (a snapshot, as the consumer sees it).
  size_t waiting() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }

  // Moves whole frames of `channels` samples into `out`; returns the samples moved.
  size_t pop_frames(std::span<float> out, uint32_t channels) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    const size_t head = head_.load(std::memory_order_acquire);
    size_t n = std::min(head - tail, out.size());
    n -= n % channels;
    const size_t start = tail % buf_.size();
    const size_t first = std::min(n, buf_.size() - start);
    std::copy_n(buf_.begin() + start, first, out.begin());
    std::copy_n(buf_.begin(), n - first, out.begin() + first);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  std::atomic<bool> failed{false};

 private:
  std::vector<float> buf_;
  std::atomic<size_t> head_{0};
  std::atomic<size_t> tail_{0};
};

struct StartReply {
  Mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<std::string, std::string>> result TOLVERA_GUARDED_BY(mutex);

  void send(std::expected<std::string, std::string> r) {
    MutexLock lock(mutex);
    if (!result) result = std::move(r);
    cv.notify_all();
  }
  // Waits for the first answer sent.
  std::expected<std::string, std::string> receive() {
    MutexLock lock(mutex);
    lock.wait(cv, [&]() TOLVERA_REQUIRES(mutex) { return result.has_value(); });
    return std::move(*result);
  }
};

struct StartRecord {
  LoopbackEnv env;
  LoopbackSource source;
  CaptureCtx ctx;
  std::shared_ptr<StartReply> reply;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> ended;
};

struct OpenedStream {
  std::unique_ptr<platform::AudioStream> stream;
  std::shared_ptr<CaptureFifo> fifo;
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::string description;
};

platform::InputCallback fifo_writer(const std::shared_ptr<CaptureFifo>& fifo) {
  return [fifo](platform::InputBuffer b) {
    if (!b.f32.empty()) fifo->push(b.f32, [](float v) { return v; });
    if (!b.i16.empty()) {
      fifo->push(b.i16, [](int16_t v) { return static_cast<float>(v) * 0x1p-15f; });
    }
  };
}

platform::StreamErrorCallback fifo_failure(const std::shared_ptr<CaptureFifo>& fifo) {
  return [fifo](const platform::StreamError& e) {
    // Underruns and contained faults leave the stream delivering.
    if (e.kind != platform::StreamErrorKind::Other) fifo->failed.store(true);
  };
}

std::expected<OpenedStream, std::string> open_process(const LoopbackEnv& env, uint32_t pid) {
  OpenedStream o;
  o.rate = kProcessRate;
  o.channels = kProcessChannels;
  o.fifo = std::make_shared<CaptureFifo>(static_cast<size_t>(o.rate) * o.channels);
  const bool self = pid == env.ownPid;
  auto stream =
      env.sessions->open_process_loopback(pid,
                                          self ? platform::ProcessLoopbackMode::ExcludeTree
                                               : platform::ProcessLoopbackMode::IncludeTree,
                                          fifo_writer(o.fifo), fifo_failure(o.fifo));
  if (!stream)
    return std::unexpected(fmt::format("ativação por processo: {}", stream.error().text));
  if (auto r = (*stream)->play(); !r) return std::unexpected(fmt::format("start: {}", r.error()));
  o.stream = std::move(*stream);
  o.description = fmt::format("{} ({} Hz, {} ch, float 32-bit, captura por processo)",
                              self ? "som do computador sem o Tolvera" : "som da videochamada",
                              o.rate, o.channels);
  return o;
}

std::expected<OpenedStream, std::string> open_device(const LoopbackEnv& env,
                                                     std::string_view wanted) {
  platform::AudioDevicePtr device;
  std::string name;
  const std::string_view trimmed = trim(wanted);
  if (trimmed.empty()) {
    device = env.host->default_device(platform::AudioDirection::Output);
    if (!device) return std::unexpected(std::string("saída padrão: nenhuma saída padrão"));
    name = device->name().value_or(std::string());
  } else {
    auto list = env.host->devices(platform::AudioDirection::Output);
    if (!list) return std::unexpected(fmt::format("lista de saídas PulseAudio: {}", list.error()));
    std::vector<std::string> names;
    names.reserve(list->size());
    for (const auto& d : *list) names.push_back(d ? d->name().value_or(std::string()) : "");
    auto pick = match_output_name(trimmed, names);
    if (!pick) return std::unexpected(pick.error());
    device = (*list)[*pick];
    name = names[*pick];
  }
  auto config = device->default_input_config();
  if (!config) return std::unexpected(fmt::format("mix format: {}", config.error()));
  config->format = platform::SampleFormat::F32;
  config->name = stream_label("call");
  OpenedStream o;
  o.rate = config->sample_rate;
  o.channels = std::max<uint32_t>(config->channels, 1);
  o.fifo = std::make_shared<CaptureFifo>(static_cast<size_t>(std::max<uint32_t>(o.rate, 1)) *
                                         o.channels);
  auto stream = device->build_input_stream(*config, fifo_writer(o.fifo), fifo_failure(o.fifo), {});
  if (!stream) return std::unexpected(fmt::format("initialize (loopback): {}", stream.error()));
  if (auto r = (*stream)->play(); !r) return std::unexpected(fmt::format("start: {}", r.error()));
  o.stream = std::move(*stream);
  o.description =
      fmt::format("{} ({} Hz, {} ch, Float 32-bit, PulseAudio loopback)", name, o.rate, o.channels);
  return o;
}

int16_t to_i16(float x) {
  const float v = std::round(x * 32767.0f);
  if (std::isnan(v)) return 0;
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// What the loopback thread hands the call's capture context: the device's samples, our voice
// cancelled when asked, made mono, compensated for ducking and resampled to 16 kHz; and, when
// the device delivered less than the time that passed, silence, so the call's frames keep
// their pace.
class CallFeed {
 public:
  CallFeed(const OpenedStream& o, std::optional<LoopCanceller> canceller,
           platform::Clock::TimePoint start)
      : rate_(std::max<uint32_t>(o.rate, 1)),
        channels_(o.channels),
        canceller_(std::move(canceller)),
        resampler_(resampler_new(rate_, kFrameRate)),
        // Working space for 200 ms per pass; a longer backlog is taken over several rounds.
        raw_(std::max<size_t>(o.rate / 5, 1) * o.channels),
        mono_(raw_.size() / o.channels),
        pcm_(std::max(mono_.size(), o.rate + size_t{1})),
        zeros_(kSilenceSlack * 4, 0),
        start_(start) {
    out_.reserve(resample_max_output(resampler_, pcm_.size()));
  }
  ~CallFeed() {
    if (canceller_) canceller_drop(*canceller_);
  }
  CallFeed(const CallFeed&) = delete;
  CallFeed& operator=(const CallFeed&) = delete;

  // Everything the device delivered so far, at `gain`.
  void take(CaptureFifo& fifo, float gain, CaptureCtx& ctx) {
    for (;;) {
      const size_t got = fifo.pop_frames(raw_, channels_);
      if (got == 0) break;
      const size_t frames = got / channels_;
      framesCaptured_ += frames;
      resample_i16_into(resampler_, convert(got, gain), out_);
      ctx.backlogS = static_cast<double>(fifo.waiting() / channels_) / rate_;
      if (!out_.empty()) send_capture_frames(ctx, out_);
      if (canceller_) {
        produced_ = framesCaptured_ * kFrameRate / rate_ + silenceAdded_;
      } else {
        produced_ += out_.size();
      }
      if (got < raw_.size()) break;
    }
  }

  // Silence for what the device should have delivered by `now` and did not.
  void fill_gap(platform::Clock::TimePoint now, CaptureCtx& ctx) {
    const double scaled = std::chrono::duration<double>(now - start_).count() * kFrameRate;
    const uint64_t expected = scaled <= 0.0      ? 0
                              : scaled >= 1.8e19 ? std::numeric_limits<uint64_t>::max()
                                                 : static_cast<uint64_t>(scaled);
    if (expected <= produced_ + kSilenceSlack) return;
    uint64_t missing = expected - produced_;
    silenceAdded_ += missing;
    produced_ = expected;
    ctx.backlogS = 0.0;
    while (missing > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(missing, zeros_.size()));
      send_capture_frames(ctx, {zeros_.data(), n});
      missing -= n;
    }
  }

 private:
  // The `got` samples in raw_ as mono 16-bit at the device rate.
  std::span<const int16_t> convert(size_t got, float gain) {
    const size_t frames = got / channels_;
    if (canceller_) {
      for (size_t f = 0; f < frames; ++f) {
        float s = -0.0f;
        for (uint32_t k = 0; k < channels_; ++k) s += raw_[f * channels_ + k];
        mono_[f] = s / static_cast<float>(channels_);
      }
      const auto cleaned = loop_canceller_process(*canceller_, {mono_.data(), frames});
      if (pcm_.size() < cleaned.size()) pcm_.resize(cleaned.size());
      for (size_t i = 0; i < cleaned.size(); ++i) pcm_[i] = to_i16(cleaned[i] * gain);
      return {pcm_.data(), cleaned.size()};
    }
    if (gain != 1.0f) {
      for (size_t i = 0; i < got; ++i) raw_[i] *= gain;
    }
    const size_t n = downmix_f32_to_i16_into({raw_.data(), got}, channels_, pcm_);
    return {pcm_.data(), n};
  }

  const uint32_t rate_;
  const uint32_t channels_;
  std::optional<LoopCanceller> canceller_;
  Resampler resampler_;
  std::vector<float> raw_;
  std::vector<float> mono_;
  std::vector<int16_t> pcm_;
  std::vector<int16_t> out_;
  const std::vector<int16_t> zeros_;
  const platform::Clock::TimePoint start_;
  uint64_t framesCaptured_ = 0, produced_ = 0, silenceAdded_ = 0;
};

void call_loopback_thread(StartRecord rec) {
  const LoopbackEnv& env = rec.env;
  platform::Clock& clock = *env.clock;
  const auto* process = std::get_if<ProcessTarget>(&rec.source.target);
  auto opened = process ? open_process(env, process->pid)
                        : open_device(env, std::get<DeviceTarget>(rec.source.target).name);
  if (!opened) {
    rec.reply->send(std::unexpected(opened.error()));
    return;
  }
  OpenedStream o = std::move(*opened);
  std::unique_ptr<platform::ProcessWatch> watch;
  if (process && env.processes) {
    if (auto w = env.processes->watch(process->pid)) watch = std::move(*w);
  }
  std::optional<LoopCanceller> canceller;
  if (rec.source.cancel && rec.source.cancel->ring) {
    rec.source.cancel->ring->enabled.store(true);
    canceller.emplace(
        loop_canceller_new(o.rate, rec.source.cancel->ring, rec.source.cancel->stats));
    o.description = fmt::format("{}, nossa voz cancelada", o.description);
  }
  rec.reply->send(o.description);

  const auto start = clock.now();
  std::optional<CallFeed> feed(std::in_place, o, std::move(canceller), start);
  auto lastCheck = start;
  std::optional<platform::Clock::TimePoint> failingSince;

  while (!rec.stop->load()) {
    auto now = clock.now();
    if (process && now - lastCheck >= kProcessCheck) {
      lastCheck = now;
      if (watch && watch->exited()) {
        rec.ended->store(true);
        break;
      }
    }
    if (o.fifo->failed.load()) {
      if (!failingSince) failingSince = now;
      if (process && now - *failingSince > kProcessFailureLimit) {
        rec.ended->store(true);
        break;
      }
      clock.sleep_for(kFailedPass);
      continue;
    }
    feed->take(*o.fifo,
               env.duck ? duck_compensation_gain(env.duck->oneToOne.load(), env.duck->factor.load())
                        : 1.0f,
               rec.ctx);
    feed->fill_gap(clock.now(), rec.ctx);
    failingSince.reset();
    clock.sleep_for(kPass);
  }

  if (o.stream) (void)o.stream->pause();
  feed.reset();  // its canceller goes once the stream has paused
  watch.reset();
  o.stream.reset();
}

}  // namespace

CallLoopbackHandle& CallLoopbackHandle::operator=(CallLoopbackHandle&& other) noexcept {
  if (this != &other) {
    release();
    description_ = std::move(other.description_);
    stop_ = std::move(other.stop_);
    ended_ = std::move(other.ended_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CallLoopbackHandle::~CallLoopbackHandle() {
  release();
}

void CallLoopbackHandle::release() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::expected<CallLoopbackHandle, std::string> spawn_call_loopback(LoopbackEnv env,
                                                                   LoopbackSource source,
                                                                   CaptureCtx ctx) {
  CallLoopbackHandle handle;
  handle.stop_ = std::make_shared<std::atomic<bool>>(false);
  handle.ended_ = std::make_shared<std::atomic<bool>>(false);
  auto reply = std::make_shared<StartReply>();
  // A std::function must be copyable; the record is not, so it travels behind a pointer.
  auto rec = std::make_shared<StartRecord>(StartRecord{
      std::move(env), std::move(source), std::move(ctx), reply, handle.stop_, handle.ended_});
  auto thread = spawn_named_thread("vq-loopback", [rec, reply]() mutable {
    struct NoAnswer {
      std::shared_ptr<StartReply> reply;
      ~NoAnswer() {
        reply->send(std::unexpected(std::string("a thread de loopback terminou sem responder")));
      }
    } guard{reply};
    StartRecord owned = std::move(*rec);
    rec.reset();
    call_loopback_thread(std::move(owned));
  });
  if (!thread) return std::unexpected(fmt::format("thread de loopback: {}", thread.error()));
  auto result = reply->receive();
  if (!result) {
    thread->detach();  // it ends by itself after a failure
    return std::unexpected(result.error());
  }
  handle.description_ = std::move(*result);
  handle.thread_ = std::move(*thread);
  return handle;
}

std::expected<CallLoopbackHandle, std::string> start_call_loopback_cancelled(
    LoopbackEnv env, std::string device_name, LoopRefRingPtr ring, LoopCancelStatsPtr stats,
    CaptureCtx ctx) {
  LoopbackSource source{DeviceTarget{std::move(device_name)},
                        CancelPair{std::move(ring), std::move(stats)}};
  return spawn_call_loopback(std::move(env), std::move(source), std::move(ctx));
}

}  // namespace tolvera
