// Module loading through libpulse: PulseAudio and PipeWire's pulse server both serve it.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/backends.hpp"
#include "platform/sound_modules.hpp"
#include "pulse_context.hpp"

namespace tolvera::platform {
namespace {

using pulse::Context;
using pulse::PulseLock;

// Up to 5 s for an unloaded module to leave the server's lists.
constexpr int kUnloadPolls = 250;

std::string text_or_empty(const char* s) {
  return s != nullptr ? std::string(s) : std::string();
}

std::string product_of(const pa_proplist* props) {
  if (props == nullptr) return {};
  return text_or_empty(pa_proplist_gets(props, PA_PROP_DEVICE_PRODUCT_NAME));
}

struct Collect {
  Context* owner;
  std::vector<SoundEndpoint> endpoints;
  std::vector<SoundModule> modules;
  SoundServerInfo info;
  uint32_t loaded = PA_INVALID_INDEX;
  bool ok = true;
};

class PulseSoundModules final : public SoundModules {
 public:
  explicit PulseSoundModules(PulseOptions options)
      : context_(Context::create({options.server, options.timeout}, "audio-modules")) {}

  std::expected<SoundServerInfo, std::string> server() override {
    return run<SoundServerInfo>(
        "cannot read the sound server: ",
        [](pa_context* c, Collect& st) {
          return pa_context_get_server_info(
              c,
              [](pa_context*, const pa_server_info* i, void* u) {
                auto* s = static_cast<Collect*>(u);
                if (i != nullptr) {
                  s->info.name = text_or_empty(i->server_name);
                  s->info.version = text_or_empty(i->server_version);
                  // PipeWire's pulse server calls itself "PulseAudio (on PipeWire x.y.z)".
                  s->info.kind = s->info.name.find("PipeWire") != std::string::npos
                                     ? SoundServerKind::PipeWire
                                     : SoundServerKind::PulseAudio;
                }
                s->owner->signal();
              },
              &st);
        },
        [](Collect& st) { return std::move(st.info); });
  }

  std::expected<std::vector<SoundModule>, std::string> modules() override {
    return run<std::vector<SoundModule>>(
        "cannot list the sound server's modules: ",
        [](pa_context* c, Collect& st) {
          return pa_context_get_module_info_list(
              c,
              [](pa_context*, const pa_module_info* i, int eol, void* u) {
                auto* s = static_cast<Collect*>(u);
                if (eol < 0) s->ok = false;
                if (i != nullptr)
                  s->modules.push_back(
                      {i->index, text_or_empty(i->name), text_or_empty(i->argument)});
                if (eol != 0) s->owner->signal();
              },
              &st);
        },
        [](Collect& st) { return std::move(st.modules); });
  }

  std::expected<std::vector<SoundEndpoint>, std::string> endpoints() override {
    auto sinks = run<std::vector<SoundEndpoint>>(
        "cannot list the outputs: ",
        [](pa_context* c, Collect& st) {
          return pa_context_get_sink_info_list(
              c,
              [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                auto* s = static_cast<Collect*>(u);
                if (eol < 0) s->ok = false;
                if (i != nullptr)
                  s->endpoints.push_back({true, text_or_empty(i->name),
                                          text_or_empty(i->description), product_of(i->proplist),
                                          false, i->owner_module});
                if (eol != 0) s->owner->signal();
              },
              &st);
        },
        [](Collect& st) { return std::move(st.endpoints); });
    if (!sinks) return sinks;
    auto sources = run<std::vector<SoundEndpoint>>(
        "cannot list the inputs: ",
        [](pa_context* c, Collect& st) {
          return pa_context_get_source_info_list(
              c,
              [](pa_context*, const pa_source_info* i, int eol, void* u) {
                auto* s = static_cast<Collect*>(u);
                if (eol < 0) s->ok = false;
                if (i != nullptr)
                  s->endpoints.push_back({false, text_or_empty(i->name),
                                          text_or_empty(i->description), product_of(i->proplist),
                                          i->monitor_of_sink != PA_INVALID_INDEX, i->owner_module});
                if (eol != 0) s->owner->signal();
              },
              &st);
        },
        [](Collect& st) { return std::move(st.endpoints); });
    if (!sources) return sources;
    sinks->insert(sinks->end(), sources->begin(), sources->end());
    return sinks;
  }

  std::expected<uint32_t, std::string> load(std::string_view module,
                                            std::string_view argument) override {
    const std::string name(module);
    const std::string arg(argument);
    auto index = run<uint32_t>(
        "the sound server refused " + name + ": ",
        [&](pa_context* c, Collect& st) {
          return pa_context_load_module(
              c, name.c_str(), arg.c_str(),
              [](pa_context*, uint32_t idx, void* u) {
                auto* s = static_cast<Collect*>(u);
                s->loaded = idx;
                s->owner->signal();
              },
              &st);
        },
        [](Collect& st) { return st.loaded; });
    if (index && *index == PA_INVALID_INDEX) {
      PulseLock lock(*context_);
      return std::unexpected("the sound server refused " + name + ": " + context_->last_error());
    }
    return index;
  }

  std::expected<void, std::string> unload(uint32_t index) override {
    auto done = run<bool>(
        "cannot unload a sound server module: ",
        [index](pa_context* c, Collect& st) {
          return pa_context_unload_module(
              c, index,
              [](pa_context*, int success, void* u) {
                auto* s = static_cast<Collect*>(u);
                s->ok = success != 0;
                s->owner->signal();
              },
              &st);
        },
        [](Collect&) { return true; });
    if (!done) return std::unexpected(done.error());
    // The server answers the request first and unloads on its next loop pass: until then the
    // module and its sinks and sources are still listed.
    for (int pass = 0; pass < kUnloadPolls; ++pass) {
      auto listed = modules();
      if (!listed) return std::unexpected(listed.error());
      if (std::none_of(listed->begin(), listed->end(),
                       [index](const SoundModule& m) { return m.index == index; }))
        return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unexpected("the sound server still lists module " + std::to_string(index) +
                           " after unloading it");
  }

 private:
  // One request on the connection: `start` issues it, `take` reads what the callbacks kept.
  template <class T, class Start, class Take>
  std::expected<T, std::string> run(const std::string& failure, Start start, Take take) {
    PulseLock lock(*context_);
    const auto deadline = context_->deadline();
    auto c = context_->ready(deadline);
    if (!c) return std::unexpected(failure + c.error());
    Collect st{context_.get(), {}, {}, {}, PA_INVALID_INDEX, true};
    pa_operation* op = start(*c, st);
    if (!context_->finish(op, deadline) || !st.ok)
      return std::unexpected(failure + context_->last_error());
    return take(st);
  }

  std::shared_ptr<Context> context_;
};

}  // namespace

std::shared_ptr<SoundModules> make_pulse_sound_modules(PulseOptions options) {
  return std::make_shared<PulseSoundModules>(std::move(options));
}

}  // namespace tolvera::platform
