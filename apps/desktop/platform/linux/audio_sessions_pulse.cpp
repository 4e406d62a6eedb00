// Audio sessions over the sound server: a session is a sink input (render) or a source
// output (capture) of a client process. Sink inputs have a settable volume; process loopback
// and microphone-use records have no counterpart here and answer Unsupported.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "audio_pulse.hpp"
#include "platform/audio_sessions.hpp"
#include "pulse_context.hpp"

namespace tolvera::platform {
namespace {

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

// Volume of one sink input of one connection.
class SinkInputVolume final : public SessionVolume {
 public:
  SinkInputVolume(uint32_t index, uint8_t channels, uint64_t generation)
      : index_(index), channels_(channels), generation_(generation) {}

  std::expected<float, SessionsError> master_volume() const override {
    auto ctx = Context::shared();
    PulseLock lock(*ctx);
    auto c = current(*ctx);
    if (!c) return std::unexpected(c.error());
    struct State {
      Context* owner;
      std::optional<float> level;
    } st{ctx.get(), std::nullopt};
    pa_operation* op = pa_context_get_sink_input_info(
        *c, index_,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
          auto* s = static_cast<State*>(userdata);
          if (eol == 0 && info != nullptr) {
            s->level = static_cast<float>(pa_sw_volume_to_linear(pa_cvolume_max(&info->volume)));
          }
          if (eol != 0) s->owner->signal();
        },
        &st);
    if (!ctx->finish(op, Context::kTimeout) || !st.level) {
      return std::unexpected(failed("session volume unreadable: " + ctx->last_error()));
    }
    return *st.level;
  }

  std::expected<void, SessionsError> set_master_volume(float level) override {
    auto ctx = Context::shared();
    PulseLock lock(*ctx);
    auto c = current(*ctx);
    if (!c) return std::unexpected(c.error());
    pa_cvolume volume;
    pa_cvolume_set(&volume, channels_, pa_sw_volume_from_linear(std::clamp(level, 0.0f, 1.0f)));
    struct State {
      Context* owner;
      bool ok;
    } st{ctx.get(), false};
    pa_operation* op = pa_context_set_sink_input_volume(
        *c, index_, &volume,
        [](pa_context*, int success, void* userdata) {
          auto* s = static_cast<State*>(userdata);
          s->ok = success != 0;
          s->owner->signal();
        },
        &st);
    if (!ctx->finish(op, Context::kTimeout) || !st.ok) {
      return std::unexpected(failed("session volume not set: " + ctx->last_error()));
    }
    return {};
  }

 private:
  std::expected<pa_context*, SessionsError> current(Context& ctx) const {
    auto c = ctx.ready();
    if (!c) return std::unexpected(failed(c.error()));
    if (ctx.generation() != generation_) return std::unexpected(failed("the session ended"));
    return *c;
  }

  uint32_t index_;
  uint8_t channels_;
  uint64_t generation_;
};

struct RawSession {
  uint32_t index = 0;
  uint32_t endpoint = 0;
  uint32_t pid = 0;
  bool corked = false;
  bool has_volume = false;
  uint8_t channels = 0;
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
  return r;
}

struct ListState {
  Context* owner = nullptr;
  std::vector<RawSession> items;
  bool failed = false;
};

class PulseSessions final : public AudioSessions {
 public:
  std::expected<std::vector<AudioSession>, SessionsError> render_sessions() override {
    auto ctx = Context::shared();
    PulseLock lock(*ctx);
    auto endpoints = ctx->sinks();
    if (!endpoints) return std::unexpected(failed(endpoints.error()));
    auto c = ctx->ready();
    if (!c) return std::unexpected(failed(c.error()));
    ListState st{ctx.get(), {}, false};
    pa_operation* op = pa_context_get_sink_input_info_list(
        *c,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
          auto* s = static_cast<ListState*>(userdata);
          if (eol < 0) s->failed = true;
          if (eol == 0 && info != nullptr) s->items.push_back(raw_session(*info, info->sink));
          if (eol != 0) s->owner->signal();
        },
        &st);
    if (!ctx->finish(op, Context::kTimeout) || st.failed) {
      return std::unexpected(failed("cannot list the playing applications: " + ctx->last_error()));
    }
    return assemble(*endpoints, st.items, ctx->generation(), true);
  }

  std::expected<std::vector<AudioSession>, SessionsError> capture_sessions() override {
    auto ctx = Context::shared();
    PulseLock lock(*ctx);
    auto endpoints = ctx->sources();
    if (!endpoints) return std::unexpected(failed(endpoints.error()));
    // A recording of a monitor is a loopback, not a use of an input.
    std::erase_if(*endpoints, [](const pulse::Endpoint& e) { return e.is_monitor; });
    auto c = ctx->ready();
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
    if (!ctx->finish(op, Context::kTimeout) || st.failed) {
      return std::unexpected(
          failed("cannot list the recording applications: " + ctx->last_error()));
    }
    return assemble(*endpoints, st.items, ctx->generation(), false);
  }

  std::expected<std::unique_ptr<AudioStream>, SessionsError> open_process_loopback(
      uint32_t, ProcessLoopbackMode, InputCallback, StreamErrorCallback) override {
    return std::unexpected(
        SessionsError{SessionsErrorKind::Unsupported, "per-process capture is not available here"});
  }

  std::expected<std::vector<MicrophoneUseRecord>, SessionsError> microphone_use() override {
    return std::unexpected(SessionsError{SessionsErrorKind::Unsupported,
                                         "microphone-use records are not available here"});
  }

 private:
  static std::vector<AudioSession> assemble(const std::vector<pulse::Endpoint>& endpoints,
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
        s.active = !r.corked;
        if (render && r.has_volume && r.channels > 0) {
          s.volume = std::make_shared<SinkInputVolume>(r.index, r.channels, generation);
        }
        out.push_back(std::move(s));
      }
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<AudioSessions> make_pulse_audio_sessions() {
  return std::make_shared<PulseSessions>();
}

}  // namespace tolvera::platform
