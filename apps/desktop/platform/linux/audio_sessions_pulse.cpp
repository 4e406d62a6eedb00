// Audio sessions over the sound server: a session is a sink input (render) or a source
// output (capture) of a client process. Sink inputs have a settable volume; process loopback
// and microphone-use records have no counterpart here and answer Unsupported.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "audio_pulse.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/linux/backends.hpp"
#include "pulse_context.hpp"

namespace tolvera::platform {
namespace {

// A process's sound is only ever recorded as the call's.
constexpr const char* kCallCaptureName = "Tolvera — call capture";

using pulse::Context;
using pulse::PulseLock;

SessionsError failed(std::string text) {
  return {SessionsErrorKind::Failed, std::move(text)};
}

uint32_t process_id(const pa_proplist* props) {
  const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return 0;
  uint32_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, pid);
  return ec == std::errc() && ptr == end ? pid : 0;
}

std::string image_path(uint32_t pid) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : path.string();
}

std::string prop_text(const pa_proplist* props, const char* key) {
  const char* text = pa_proplist_gets(props, key);
  return text == nullptr ? std::string() : std::string(text);
}

// Volume of one sink input of one connection.
class SinkInputVolume final : public SessionVolume {
 public:
  SinkInputVolume(std::shared_ptr<Context> context, uint32_t index, uint8_t channels,
                  uint64_t generation)
      : context_(std::move(context)), index_(index), channels_(channels), generation_(generation) {}

  // The loudest channel's level.
  std::expected<float, SessionsError> master_volume() const override {
    auto ctx = context_;
    PulseLock lock(*ctx);
    auto volume = read(*ctx, ctx->deadline());
    if (!volume) return std::unexpected(volume.error());
    return static_cast<float>(pa_sw_volume_to_linear(pa_cvolume_max(&*volume)));
  }

  // Scales every channel so that the loudest is at `level`: a program's left/right balance
  // survives being lowered and given back. A session lowered to silence keeps the balance it
  // had when last heard.
  std::expected<void, SessionsError> set_master_volume(float level) override {
    auto ctx = context_;
    PulseLock lock(*ctx);
    const auto deadline = ctx->deadline();
    auto volume = read(*ctx, deadline);
    if (!volume) return std::unexpected(volume.error());
    if (pa_cvolume_max(&*volume) > PA_VOLUME_MUTED) {
      shape_ = *volume;
    } else if (shape_) {
      volume = *shape_;
    } else {
      pa_cvolume_set(&*volume, channels_, PA_VOLUME_NORM);
    }
    pa_cvolume_scale(&*volume, pa_sw_volume_from_linear(std::clamp(level, 0.0f, 1.0f)));
    auto c = current(*ctx, deadline);
    if (!c) return std::unexpected(c.error());
    struct State {
      Context* owner;
      bool ok;
    } st{ctx.get(), false};
    pa_operation* op = pa_context_set_sink_input_volume(
        *c, index_, &*volume,
        [](pa_context*, int success, void* userdata) {
          auto* s = static_cast<State*>(userdata);
          s->ok = success != 0;
          s->owner->signal();
        },
        &st);
    if (!ctx->finish(op, deadline) || !st.ok) {
      return std::unexpected(failed("session volume not set: " + ctx->last_error()));
    }
    return {};
  }

 private:
  // The session's volume of every channel. Under the context's lock.
  std::expected<pa_cvolume, SessionsError> read(Context& ctx, pulse::Deadline deadline) const {
    auto c = current(ctx, deadline);
    if (!c) return std::unexpected(c.error());
    struct State {
      Context* owner;
      std::optional<pa_cvolume> volume;
    } st{&ctx, std::nullopt};
    pa_operation* op = pa_context_get_sink_input_info(
        *c, index_,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
          auto* s = static_cast<State*>(userdata);
          if (eol == 0 && info != nullptr && pa_cvolume_valid(&info->volume)) {
            s->volume = info->volume;
          }
          if (eol != 0) s->owner->signal();
        },
        &st);
    if (!ctx.finish(op, deadline) || !st.volume) {
      return std::unexpected(failed("session volume unreadable: " + ctx.last_error()));
    }
    return *st.volume;
  }

  std::expected<pa_context*, SessionsError> current(Context& ctx, pulse::Deadline deadline) const {
    auto c = ctx.ready(deadline);
    if (!c) return std::unexpected(failed(c.error()));
    if (ctx.generation() != generation_) return std::unexpected(failed("the session ended"));
    return *c;
  }

  std::shared_ptr<Context> context_;
  uint32_t index_;
  uint8_t channels_;
  uint64_t generation_;
  std::optional<pa_cvolume> shape_;  // the last audible volume set over; under the context's lock
};

struct RawSession {
  uint32_t index = 0;
  uint32_t endpoint = 0;
  uint32_t pid = 0;
  bool corked = false;
  bool has_volume = false;
  uint8_t channels = 0;
  std::string binary;
};

template <class Info>
RawSession raw_session(const Info& info, uint32_t endpoint) {
  RawSession r;
  r.index = info.index;
  r.endpoint = endpoint;
  r.pid = process_id(info.proplist);
  r.corked = info.corked != 0;
  r.has_volume = info.has_volume != 0 && info.volume_writable != 0;
  r.channels = info.channel_map.channels;
  r.binary = prop_text(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  return r;
}

// ---- process loopback helpers ----

std::optional<uint32_t> parent_pid(uint32_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  char buf[512];
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: the state follows the last ')'.
  const char* close = std::strrchr(buf, ')');
  unsigned long parent = 0;
  if (close == nullptr || std::sscanf(close + 1, " %*c %lu", &parent) != 1) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(parent);
}

// `pid` is `root` or one of its descendants.
bool in_process_tree(uint32_t pid, uint32_t root) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == root) return true;
    auto parent = parent_pid(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return pid == root;
}

struct ListState {
  Context* owner = nullptr;
  std::vector<RawSession> items;
  bool failed = false;
};

class PulseSessions final : public AudioSessions {
 private:
  std::shared_ptr<Context> context_;
  // Each process loopback opens a connection of its own to the same server.
  PulseOptions options_;

  struct Playing {
    std::vector<pulse::Endpoint> sinks;
    std::vector<RawSession> streams;
  };
  // The sinks and the streams playing into them; the caller holds the context's lock.
  std::expected<Playing, SessionsError> list_playing(Context& ctx) {
    const auto deadline = ctx.deadline();
    auto endpoints = ctx.sinks(deadline);
    if (!endpoints) return std::unexpected(failed(endpoints.error()));
    auto c = ctx.ready(deadline);
    if (!c) return std::unexpected(failed(c.error()));
    ListState st{&ctx, {}, false};
    pa_operation* op = pa_context_get_sink_input_info_list(
        *c,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
          auto* s = static_cast<ListState*>(userdata);
          if (eol < 0) s->failed = true;
          if (eol == 0 && info != nullptr) s->items.push_back(raw_session(*info, info->sink));
          if (eol != 0) s->owner->signal();
        },
        &st);
    if (!ctx.finish(op, deadline) || st.failed) {
      return std::unexpected(failed("cannot list the playing applications: " + ctx.last_error()));
    }
    return Playing{std::move(*endpoints), std::move(st.items)};
  }

 public:
  explicit PulseSessions(PulseOptions options)
      : context_(Context::create({options.server, options.timeout}, "audio-sessions")),
        options_(std::move(options)) {}

  std::expected<std::vector<AudioSession>, SessionsError> render_sessions() override {
    auto ctx = context_;
    PulseLock lock(*ctx);
    auto playing = list_playing(*ctx);
    if (!playing) return std::unexpected(playing.error());
    return assemble(context_, playing->sinks, playing->streams, ctx->generation(), true);
  }

  std::expected<std::vector<AudioSession>, SessionsError> capture_sessions() override {
    auto ctx = context_;
    PulseLock lock(*ctx);
    const auto deadline = ctx->deadline();
    auto endpoints = ctx->sources(deadline);
    if (!endpoints) return std::unexpected(failed(endpoints.error()));
    // A recording of a monitor is a loopback, not a use of an input.
    std::erase_if(*endpoints, [](const pulse::Endpoint& e) { return e.is_monitor; });
    auto c = ctx->ready(deadline);
    if (!c) return std::unexpected(failed(c.error()));
    ListState st{ctx.get(), {}, false};
    pa_operation* op = pa_context_get_source_output_info_list(
        *c,
        [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
          auto* s = static_cast<ListState*>(userdata);
          if (eol < 0) s->failed = true;
          if (eol == 0 && info != nullptr) s->items.push_back(raw_session(*info, info->source));
          if (eol != 0) s->owner->signal();
        },
        &st);
    if (!ctx->finish(op, deadline) || st.failed) {
      return std::unexpected(
          failed("cannot list the recording applications: " + ctx->last_error()));
    }
    return assemble(context_, *endpoints, st.items, ctx->generation(), false);
  }

  // The server can record one application's stream, but not "all but one application".
  bool process_loopback_supported(ProcessLoopbackMode mode) const override {
    return mode == ProcessLoopbackMode::IncludeTree;
  }

  // Follows one stream of the tree: a playing one before a paused one, the newest first.
  std::expected<std::unique_ptr<AudioStream>, SessionsError> open_process_loopback(
      uint32_t pid, ProcessLoopbackMode mode, InputCallback data,
      StreamErrorCallback error) override {
    if (!process_loopback_supported(mode)) {
      return std::unexpected(SessionsError{
          SessionsErrorKind::Unsupported,
          "capturing everything but one application is not available with PulseAudio"});
    }
    const pulse::ContextOptions options{options_.server, options_.timeout};
    auto ctx = context_;
    std::optional<RawSession> chosen;
    std::optional<pulse::Endpoint> sink;
    {
      PulseLock lock(*ctx);
      auto playing = list_playing(*ctx);
      if (!playing) return std::unexpected(playing.error());
      auto* endpoints = &playing->sinks;
      for (const auto& r : playing->streams) {
        if (r.pid == 0 || !in_process_tree(r.pid, pid)) continue;
        if (!chosen || (chosen->corked && !r.corked) ||
            (chosen->corked == r.corked && r.index > chosen->index)) {
          chosen = r;
        }
      }
      if (!chosen) {
        return std::unexpected(failed("process " + std::to_string(pid) + " plays no sound"));
      }
      for (auto& e : *endpoints) {
        if (e.index == chosen->endpoint) sink = std::move(e);
      }
      if (!sink) return std::unexpected(failed("the application's output is gone"));
    }
    auto stream = open_sink_input_monitor(options, *sink, chosen->index,
                                          {48000, 2, SampleFormat::F32, kCallCaptureName},
                                          std::move(data), std::move(error));
    if (!stream) return std::unexpected(failed(stream.error()));
    return std::move(*stream);
  }

  std::expected<std::vector<MicrophoneUseRecord>, SessionsError> microphone_use() override {
    return std::unexpected(SessionsError{SessionsErrorKind::Unsupported,
                                         "microphone-use records are not available here"});
  }

 private:
  static std::vector<AudioSession> assemble(const std::shared_ptr<Context>& context,
                                            const std::vector<pulse::Endpoint>& endpoints,
                                            const std::vector<RawSession>& raw, uint64_t generation,
                                            bool render) {
    std::vector<AudioSession> out;
    for (const auto& endpoint : endpoints) {
      std::vector<RawSession> mine;
      for (const auto& r : raw) {
        if (r.endpoint == endpoint.index && r.pid != 0) mine.push_back(r);
      }
      std::sort(mine.begin(), mine.end(),
                [](const RawSession& a, const RawSession& b) { return a.index < b.index; });
      for (const auto& r : mine) {
        AudioSession s;
        s.instance_id = (render ? "sink-input:" : "source-output:") + std::to_string(r.index);
        s.endpoint_name = endpoint.description;
        s.pid = r.pid;
        s.image_path = image_path(r.pid);
        s.binary = r.binary;
        s.active = !r.corked;
        // Server indexes grow with every new stream.
        s.opened = static_cast<uint64_t>(r.index) + 1;
        if (render && r.has_volume && r.channels > 0) {
          s.volume = std::make_shared<SinkInputVolume>(context, r.index, r.channels, generation);
        }
        out.push_back(std::move(s));
      }
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<AudioSessions> make_pulse_audio_sessions(PulseOptions options) {
  return std::make_shared<PulseSessions>(std::move(options));
}

}  // namespace tolvera::platform
