#include "audio_pulse.hpp"

#include <pthread.h>
#include <pulse/rtclock.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/fault.hpp"
#include "platform/linux/backends.hpp"
#include "pulse_context.hpp"

namespace tolvera::platform {
namespace {

using pulse::Context;
using pulse::ContextOptions;
using pulse::Deadline;
using pulse::Endpoint;
using pulse::PulseLock;

// The server keeps kPlaybackTarget queued (its own device buffer included) and asks for more
// each time kPlaybackRequest has been played: a callback may start up to 30 ms late, as a
// busy machine delays it, before the device runs dry. The product mixes and sends in 20 ms
// blocks, so shorter periods would only wake this process and the server twice as often
// (each wake costs more than the block's own work) without lowering what the listener hears.
constexpr pa_usec_t kPlaybackTarget = 50 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPlaybackRequest = 20 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kCaptureFragment = 20 * PA_USEC_PER_MSEC;
// What a capture callback is handed each time, whatever the server's fragments.
constexpr pa_usec_t kCaptureBlock = 10 * PA_USEC_PER_MSEC;
// A sink's monitor passes on every piece the sink renders as it is rendered (hundreds a
// second behind a low-latency player), whatever fragment size was asked for; its capture
// takes them in one batch each capture block instead of one wake each.
constexpr std::chrono::microseconds kMonitorPace{kCaptureBlock};
constexpr int kStreamPriority = 3;
constexpr const char* kPlaybackThread = "audio-pulse-out";
constexpr const char* kCaptureThread = "audio-pulse-in";
// Frames handed to a data callback at most per call; larger requests are split.
constexpr size_t kBlockFrames = 4096;

std::string_view direction_noun(AudioDirection d) {
  return d == AudioDirection::Output ? "output" : "input";
}

// A running playback or capture stream on a connection of its own. Its callbacks run on that
// connection's main-loop thread with its lock held, so destroying the stream under that lock
// ends them for good.
class PulseStream final : public AudioStream {
 public:
  struct Setup {
    bool playback = true;
    std::string device;  // server name of the sink or source to connect to
    const Endpoint* endpoint = nullptr;
    StreamConfig config;
    OutputCallback output;
    InputCallback input;
    StreamErrorCallback error;
    bool raw = false;
    uint32_t monitor_stream = PA_INVALID_INDEX;  // capture only this sink input
    bool monitor = false;                        // the source is a sink's monitor
  };

  static std::expected<std::unique_ptr<PulseStream>, std::string> open(
      const ContextOptions& options, Setup setup, Deadline deadline) {
    const StreamConfig& cfg = setup.config;
    if (cfg.format != SampleFormat::I16 && cfg.format != SampleFormat::F32) {
      return std::unexpected(
          concat("sample format not supported: ", sample_format_name(cfg.format)));
    }
    if (cfg.sample_rate == 0 || cfg.sample_rate > PA_RATE_MAX || cfg.channels == 0 ||
        cfg.channels > PA_CHANNELS_MAX) {
      return std::unexpected(std::string("invalid stream configuration"));
    }
    ContextOptions loop_options = options;
    if (!setup.playback && setup.monitor) loop_options.pace = kMonitorPace;
    auto ctx =
        Context::create(std::move(loop_options), setup.playback ? kPlaybackThread : kCaptureThread);
    std::unique_ptr<PulseStream> self(new PulseStream(std::move(ctx), std::move(setup)));
    PulseLock lock(*self->ctx_);
    auto c = self->ctx_->ready(deadline);
    if (!c) return std::unexpected(c.error());
    if (auto r = self->connect(*c, deadline); !r) return std::unexpected(r.error());
    return self;
  }

  // Not from the stream's own callbacks.
  ~PulseStream() override {
    PulseLock lock(*ctx_);
    if (stream_ == nullptr) return;
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
  }

  std::expected<void, std::string> play() override { return set_running(true); }
  std::expected<void, std::string> pause() override { return set_running(false); }

 private:
  PulseStream(std::shared_ptr<Context> ctx, Setup setup)
      : ctx_(std::move(ctx)),
        playback_(setup.playback),
        device_(std::move(setup.device)),
        config_(setup.config),
        output_(std::move(setup.output)),
        input_(std::move(setup.input)),
        error_(std::move(setup.error)),
        raw_(setup.raw),
        monitor_stream_(setup.monitor_stream),
        endpoint_map_(setup.endpoint->map),
        endpoint_channels_(setup.endpoint->spec.channels) {
    const size_t sample_bytes = config_.format == SampleFormat::I16 ? 2 : 4;
    frame_bytes_ = sample_bytes * config_.channels;
    buffer_bytes_ = frame_bytes_ * kBlockFrames;
    const size_t period_frames = config_.sample_rate * kCaptureBlock / PA_USEC_PER_SEC;
    capture_block_bytes_ = frame_bytes_ * std::clamp<size_t>(period_frames, 1, kBlockFrames);
    // Floats keep the block aligned for both sample types.
    buffer_.reset(new float[(buffer_bytes_ + sizeof(float) - 1) / sizeof(float)]);
  }

  static std::string concat(std::string_view prefix, std::string_view what) {
    std::string out(prefix);
    out += what;
    return out;
  }

  std::expected<void, std::string> connect(pa_context* c, Deadline deadline) {
    pa_sample_spec spec{};
    spec.format = config_.format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    spec.rate = config_.sample_rate;
    spec.channels = static_cast<uint8_t>(config_.channels);
    pa_channel_map map{};
    if (config_.channels == endpoint_channels_ && pa_channel_map_valid(&endpoint_map_)) {
      map = endpoint_map_;
    } else if (pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
      return std::unexpected(std::string("no channel layout for this channel count"));
    }

    pa_proplist* props = pa_proplist_new();
    const std::string name =
        config_.name.empty() ? std::string(playback_ ? "playback" : "capture") : config_.name;
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name.c_str());
    // Raw capture asks the server not to put its echo canceller in the way.
    if (raw_) pa_proplist_sets(props, PA_PROP_FILTER_SUPPRESS, "echo-cancel");
    stream_ = pa_stream_new_with_proplist(c, name.c_str(), &spec, &map, props);
    pa_proplist_free(props);
    if (stream_ == nullptr)
      return std::unexpected("cannot create the stream: " + ctx_->last_error());

    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // The stream stays on its device: when the device goes, the server ends the stream
    // instead of moving it, and the owner hears about it.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int rc = 0;
    if (playback_) {
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackTarget, &spec));
      attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackRequest, &spec));
      // No pre-buffering: the stream starts and stops only by play() and pause(). With it,
      // the server would halt after an underrun until the buffer refilled, so every late
      // callback would push all later samples back by the gap; without it, samples that
      // come too late are skipped and each written sample keeps its time on the device, as
      // anything that compares the played reference with a capture needs.
      attr.prebuf = 0;
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
      rc = pa_stream_connect_playback(stream_, device_.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kCaptureFragment, &spec));
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      if (monitor_stream_ != PA_INVALID_INDEX &&
          pa_stream_set_monitor_stream(stream_, monitor_stream_) < 0) {
        return std::unexpected("cannot follow the application's stream: " + ctx_->last_error());
      }
      rc = pa_stream_connect_record(stream_, device_.c_str(), &attr, flags);
    }
    if (rc < 0) return std::unexpected("cannot open the stream: " + ctx_->last_error());
    pa_stream* s = stream_;
    ctx_->wait_until(
        [s] {
          auto st = pa_stream_get_state(s);
          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        },
        deadline);
    if (pa_stream_get_state(s) != PA_STREAM_READY) {
      const bool pending = PA_STREAM_IS_GOOD(pa_stream_get_state(s));
      return std::unexpected("cannot open the stream: " +
                             (pending ? std::string("timed out") : ctx_->last_error()));
    }
    return {};
  }

  std::expected<void, std::string> set_running(bool run) {
    PulseLock lock(*ctx_);
    if (lost_) return std::unexpected(std::string("the audio device was lost"));
    running_.store(run, std::memory_order_relaxed);
    struct Done {
      Context* ctx;
      bool ok = false;
    } done{ctx_.get(), false};
    // The main-loop thread cannot wait for the answer, so nothing may listen for it there.
    const bool in_loop = ctx_->in_loop_thread();
    pa_stream_success_cb_t on_done = [](pa_stream*, int success, void* userdata) {
      auto* d = static_cast<Done*>(userdata);
      d->ok = success != 0;
      d->ctx->signal();
    };
    pa_operation* op = pa_stream_cork(stream_, run ? 0 : 1, in_loop ? nullptr : on_done,
                                      in_loop ? nullptr : &done);
    if (op == nullptr)
      return std::unexpected("cannot start or stop the stream: " + ctx_->last_error());
    if (in_loop) {
      pa_operation_unref(op);
      return {};
    }
    if (!ctx_->finish(op, ctx_->deadline()) || !done.ok) {
      return std::unexpected("cannot start or stop the stream: " + ctx_->last_error());
    }
    return {};
  }

  // ---- main-loop thread ----

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->ctx_->signal();
    const auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) self->was_ready_ = true;
    if (st == PA_STREAM_FAILED && self->was_ready_) {
      pa_context* c = pa_stream_get_context(s);
      std::string why = c != nullptr ? pa_strerror(pa_context_errno(c)) : "connection lost";
      self->lose(concat(
          self->playback_ ? "the output device was lost: " : "the input device was lost: ", why));
    }
  }

  void lose(std::string text) {
    lost_ = true;
    running_.store(false, std::memory_order_relaxed);
    if (reported_lost_.exchange(true)) return;
    report({StreamErrorKind::DeviceInvalidated, std::move(text)});
  }

  void report(const StreamError& e) {
    if (!error_) return;
    try {
      error_(e);
    } catch (...) {
      contain("error", false);
    }
  }

  // On the stream's own thread, once: a busy machine delays an ordinary thread by far more
  // than any buffer worth having, so the thread asks for a low real-time priority (below
  // the sound server's) as audio threads do. Without the right to it the thread stays as
  // it was.
  void raise_priority() {
    if (priority_tried_) return;
    priority_tried_ = true;
    sched_param param{};
    param.sched_priority = kStreamPriority;
    (void)pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param);
  }

  // An exception out of one of the owner's callbacks: that period gets silence (or its
  // block is dropped) and the stream goes on. The first fault of each callback is reported
  // like a fault of one of the product's threads; a failed data callback is also reported to
  // the owner. Inside a catch block.
  void contain(const char* callback, bool data) {
    if (faulted_[data ? 0 : 1]) return;
    faulted_[data ? 0 : 1] = true;
    const std::string what = current_exception_text();
    std::string description = "panicked in the ";
    description += callback;
    description +=
        playback_ ? " callback of a playback stream:\n" : " callback of a capture stream:\n";
    description += what;
    platform::report_fault(playback_ ? kPlaybackThread : kCaptureThread, description);
    if (data) report({StreamErrorKind::Other, concat("the stream's data callback failed: ", what)});
  }

  // At most one report a second: a starved stream underruns on every period.
  static void on_underflow(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (!self->running_.load(std::memory_order_relaxed) || self->lost_) return;
    const pa_usec_t now = pa_rtclock_now();
    if (self->last_underrun_ != 0 && now - self->last_underrun_ < PA_USEC_PER_SEC) return;
    self->last_underrun_ = now;
    self->report({StreamErrorKind::Other, "playback underrun"});
  }

  static void on_write(pa_stream* s, size_t nbytes, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->raise_priority();
    while (nbytes >= self->frame_bytes_) {
      size_t chunk = std::min(nbytes, self->buffer_bytes_);
      chunk -= chunk % self->frame_bytes_;
      self->fill(chunk);
      if (pa_stream_write(s, self->buffer_.get(), chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
      nbytes -= chunk;
    }
  }

  void fill(size_t bytes) {
    std::memset(buffer_.get(), 0, bytes);
    // A paused stream still answers the server's requests, with silence, so that play()
    // starts without waiting for a new request.
    if (!running_.load(std::memory_order_relaxed) || lost_ || !output_) return;
    const size_t samples = bytes / (frame_bytes_ / config_.channels);
    OutputBuffer out;
    if (config_.format == SampleFormat::I16) {
      out.i16 = std::span<int16_t>(reinterpret_cast<int16_t*>(buffer_.get()), samples);
    } else {
      out.f32 = std::span<float>(buffer_.get(), samples);
    }
    try {
      output_(out);
    } catch (...) {
      std::memset(buffer_.get(), 0, bytes);
      contain("data", true);
    }
  }

  static void on_read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->raise_priority();
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      // A hole (no data) is skipped.
      if (data != nullptr && self->running_.load(std::memory_order_relaxed) && !self->lost_) {
        self->deliver(static_cast<const unsigned char*>(data), n);
      }
      pa_stream_drop(s);
    }
  }

  // Gathers what the server sends into blocks of one capture period and hands over each
  // full block, so that every callback sees the same amount of time whatever the server's
  // chunking.
  void deliver(const unsigned char* data, size_t n) {
    auto* block = reinterpret_cast<unsigned char*>(buffer_.get());
    while (n > 0) {
      const size_t take = std::min(n, capture_block_bytes_ - pending_);
      std::memcpy(block + pending_, data, take);
      pending_ += take;
      data += take;
      n -= take;
      if (pending_ < capture_block_bytes_) continue;
      pending_ = 0;
      if (!input_) continue;
      const size_t samples = capture_block_bytes_ / (frame_bytes_ / config_.channels);
      InputBuffer in;
      if (config_.format == SampleFormat::I16) {
        in.i16 = std::span<const int16_t>(reinterpret_cast<const int16_t*>(block), samples);
      } else {
        in.f32 = std::span<const float>(reinterpret_cast<const float*>(block), samples);
      }
      try {
        input_(in);
      } catch (...) {
        contain("data", true);
      }
    }
  }

  std::shared_ptr<Context> ctx_;
  bool playback_;
  std::string device_;
  StreamConfig config_;
  OutputCallback output_;
  InputCallback input_;
  StreamErrorCallback error_;
  bool raw_;
  uint32_t monitor_stream_;
  pa_channel_map endpoint_map_;
  uint8_t endpoint_channels_;
  pa_stream* stream_ = nullptr;

  size_t frame_bytes_ = 0;
  size_t buffer_bytes_ = 0;
  size_t capture_block_bytes_ = 0;
  std::unique_ptr<float[]> buffer_;
  size_t pending_ = 0;

  std::atomic<bool> running_{false};
  bool was_ready_ = false;       // main-loop lock
  bool lost_ = false;            // main-loop lock
  pa_usec_t last_underrun_ = 0;  // main-loop lock
  bool faulted_[2] = {false, false};
  bool priority_tried_ = false;  // main-loop thread  // data, error callback; main-loop lock
  std::atomic<bool> reported_lost_{false};
};

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<Context> ctx, AudioDirection direction,
              std::optional<std::string> pinned, std::string description)
      : ctx_(std::move(ctx)),
        direction_(direction),
        pinned_(std::move(pinned)),
        description_(std::move(description)) {}

  AudioDirection direction() const override { return direction_; }

  std::expected<std::string, std::string> name() const override {
    if (pinned_ && !description_.empty()) return description_;
    PulseLock lock(*ctx_);
    auto ep = resolve(ctx_->deadline());
    if (!ep) return std::unexpected(ep.error());
    return ep->description;
  }

  std::expected<std::string, std::string> id() const override {
    if (pinned_) return *pinned_;
    PulseLock lock(*ctx_);
    auto ep = resolve(ctx_->deadline());
    if (!ep) return std::unexpected(ep.error());
    return ep->name;
  }

  std::expected<StreamConfig, std::string> default_output_config() const override {
    if (direction_ != AudioDirection::Output) {
      return std::unexpected(std::string("not an output device"));
    }
    return default_config();
  }

  // On an output device: the configuration of its loopback.
  std::expected<StreamConfig, std::string> default_input_config() const override {
    return default_config();
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
      const StreamConfig& config, OutputCallback data, StreamErrorCallback error) override {
    if (direction_ != AudioDirection::Output) {
      return std::unexpected(std::string("not an output device"));
    }
    const Deadline deadline = ctx_->deadline();
    auto ep = resolve_unlocked(deadline);
    if (!ep) return std::unexpected(ep.error());
    PulseStream::Setup setup;
    setup.playback = true;
    setup.device = ep->name;
    setup.endpoint = &*ep;
    setup.config = config;
    setup.output = std::move(data);
    setup.error = std::move(error);
    auto s = PulseStream::open(ctx_->options(), std::move(setup), deadline);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<AudioStream>(std::move(*s));
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      const StreamConfig& config, InputCallback data, StreamErrorCallback error,
      const InputOptions& options) override {
    const Deadline deadline = ctx_->deadline();
    auto ep = resolve_unlocked(deadline);
    if (!ep) return std::unexpected(ep.error());
    PulseStream::Setup setup;
    setup.playback = false;
    setup.device = ep->name;
    setup.monitor = ep->is_monitor;
    if (direction_ == AudioDirection::Output) {
      if (ep->monitor_source.empty()) {
        return std::unexpected(std::string("this output cannot be recorded"));
      }
      setup.device = ep->monitor_source;
      setup.monitor = true;
    }
    setup.endpoint = &*ep;
    setup.config = config;
    setup.input = std::move(data);
    setup.error = std::move(error);
    setup.raw = options.raw;
    auto s = PulseStream::open(ctx_->options(), std::move(setup), deadline);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<AudioStream>(std::move(*s));
  }

 private:
  std::expected<StreamConfig, std::string> default_config() const {
    auto ep = resolve_unlocked(ctx_->deadline());
    if (!ep) return std::unexpected(ep.error());
    StreamConfig cfg;
    cfg.sample_rate = ep->spec.rate;
    cfg.channels = ep->spec.channels;
    cfg.format = SampleFormat::F32;
    return cfg;
  }

  std::expected<Endpoint, std::string> resolve_unlocked(Deadline deadline) const {
    PulseLock lock(*ctx_);
    return resolve(deadline);
  }

  // The endpoint this handle designates now. Query lock held.
  std::expected<Endpoint, std::string> resolve(Deadline deadline) const {
    std::string name;
    if (pinned_) {
      name = *pinned_;
    } else {
      auto defaults = ctx_->defaults(deadline);
      if (!defaults) return std::unexpected(defaults.error());
      name = direction_ == AudioDirection::Output ? defaults->sink : defaults->source;
      if (name.empty()) {
        return std::unexpected("no default " + std::string(direction_noun(direction_)) + " device");
      }
    }
    auto ep = direction_ == AudioDirection::Output ? ctx_->sink(name, deadline)
                                                   : ctx_->source(name, deadline);
    if (ep && !pinned_ && ep->is_monitor) {
      return std::unexpected(std::string("no default input device"));
    }
    return ep;
  }

  std::shared_ptr<Context> ctx_;  // the host's query connection
  AudioDirection direction_;
  std::optional<std::string> pinned_;  // none: follows the default
  std::string description_;
};

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(PulseOptions options)
      : ctx_(Context::create({std::move(options.server), options.timeout}, "audio-pulse")) {}

  std::string_view name() const override { return "PulseAudio"; }
  bool loopback_supported() const override { return true; }

  std::expected<std::vector<AudioDevicePtr>, std::string> devices(
      AudioDirection direction) override {
    PulseLock lock(*ctx_);
    const Deadline deadline = ctx_->deadline();
    auto list =
        direction == AudioDirection::Output ? ctx_->sinks(deadline) : ctx_->sources(deadline);
    if (!list) return std::unexpected(list.error());
    std::vector<AudioDevicePtr> out;
    for (auto& ep : *list) {
      if (ep.is_monitor) continue;
      out.push_back(std::make_shared<PulseDevice>(ctx_, direction, ep.name, ep.description));
    }
    return out;
  }

  AudioDevicePtr default_device(AudioDirection direction) override {
    PulseLock lock(*ctx_);
    const Deadline deadline = ctx_->deadline();
    auto defaults = ctx_->defaults(deadline);
    if (!defaults) return nullptr;
    const std::string& name =
        direction == AudioDirection::Output ? defaults->sink : defaults->source;
    if (name.empty()) return nullptr;
    if (direction == AudioDirection::Input) {
      auto ep = ctx_->source(name, deadline);
      if (!ep || ep->is_monitor) return nullptr;
    }
    return std::make_shared<PulseDevice>(ctx_, direction, std::nullopt, std::string());
  }

 private:
  std::shared_ptr<Context> ctx_;
};

}  // namespace

std::expected<std::unique_ptr<AudioStream>, std::string> open_sink_input_monitor(
    const pulse::ContextOptions& options, const pulse::Endpoint& sink, uint32_t sink_input,
    const StreamConfig& config, InputCallback data, StreamErrorCallback error) {
  if (sink.monitor_source.empty())
    return std::unexpected(std::string("this output cannot be recorded"));
  PulseStream::Setup setup;
  setup.playback = false;
  setup.device = sink.monitor_source;
  setup.endpoint = &sink;
  setup.config = config;
  setup.input = std::move(data);
  setup.error = std::move(error);
  setup.monitor_stream = sink_input;
  setup.monitor = true;
  const Deadline deadline = pulse::SteadyClock::now() + options.timeout;
  auto s = PulseStream::open(options, std::move(setup), deadline);
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<AudioStream>(std::move(*s));
}

std::shared_ptr<AudioHost> make_pulse_audio_host(PulseOptions options) {
  return std::make_shared<PulseHost>(std::move(options));
}

}  // namespace tolvera::platform
