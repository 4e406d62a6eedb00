#include "platform_fake/fake_audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/sync.hpp"

namespace tolvera::platform::fake {

namespace {

std::string_view direction_name(AudioDirection d) {
  return d == AudioDirection::Input ? "input" : "output";
}

std::string config_text(const StreamConfig& c) {
  return fmt::format("{}/{}/{}", c.sample_rate, c.channels, sample_format_name(c.format));
}

}  // namespace

struct FakeAudioHost::State {
  struct Endpoint {
    AudioDirection direction;
    FakeEndpointSpec spec;
  };

  mutable Mutex mutex;
  std::vector<Endpoint> endpoints TOLVERA_GUARDED_BY(mutex);  // both directions, in insertion order
  std::string default_input TOLVERA_GUARDED_BY(mutex);
  std::string default_output TOLVERA_GUARDED_BY(mutex);
  std::optional<std::string> enum_error_input TOLVERA_GUARDED_BY(mutex);
  std::optional<std::string> enum_error_output TOLVERA_GUARDED_BY(mutex);
  std::vector<std::string> calls TOLVERA_GUARDED_BY(mutex);
  std::vector<std::shared_ptr<FakeStream>> streams TOLVERA_GUARDED_BY(mutex);

  void record(std::string call) {
    MutexLock lock(mutex);
    calls.push_back(std::move(call));
  }
  std::string& default_slot(AudioDirection d) TOLVERA_REQUIRES(mutex) {
    return d == AudioDirection::Input ? default_input : default_output;
  }
  const Endpoint* find(std::string_view id) const TOLVERA_REQUIRES(mutex) {
    for (const auto& e : endpoints)
      if (e.spec.id == id) return &e;
    return nullptr;
  }
};

namespace {

using State = FakeAudioHost::State;

}  // namespace

// ---- FakeStream ----

FakeStream::FakeStream(AudioDirection direction, std::string endpoint_id, StreamConfig config,
                       bool loopback, InputOptions options)
    : direction_(direction),
      endpoint_id_(std::move(endpoint_id)),
      config_(config),
      loopback_(loopback),
      input_options_(options) {}

bool FakeStream::playing() const {
  std::lock_guard lock(mutex_);
  return playing_ && !released_;
}

bool FakeStream::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

size_t FakeStream::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

std::vector<int16_t> FakeStream::pull_i16(size_t frames) {
  std::lock_guard lock(mutex_);
  if (!playing_ || released_ || !output_ || config_.format != SampleFormat::I16) return {};
  std::vector<int16_t> buffer(frames * config_.channels, int16_t{0x5A5A});
  ++callbacks_;
  output_(OutputBuffer{std::span<int16_t>(buffer), {}});
  return buffer;
}

std::vector<float> FakeStream::pull_f32(size_t frames) {
  std::lock_guard lock(mutex_);
  if (!playing_ || released_ || !output_ || config_.format != SampleFormat::F32) return {};
  std::vector<float> buffer(frames * config_.channels, std::numeric_limits<float>::quiet_NaN());
  ++callbacks_;
  output_(OutputBuffer{{}, std::span<float>(buffer)});
  return buffer;
}

bool FakeStream::push_i16(const std::vector<int16_t>& samples) {
  std::lock_guard lock(mutex_);
  if (!playing_ || released_ || !input_) return false;
  ++callbacks_;
  input_(InputBuffer{std::span<const int16_t>(samples), {}});
  return true;
}

bool FakeStream::push_f32(const std::vector<float>& samples) {
  std::lock_guard lock(mutex_);
  if (!playing_ || released_ || !input_) return false;
  ++callbacks_;
  input_(InputBuffer{{}, std::span<const float>(samples)});
  return true;
}

bool FakeStream::raise_error(StreamErrorKind kind, std::string text) {
  std::lock_guard lock(mutex_);
  if (released_ || !error_) return false;
  error_(StreamError{kind, std::move(text)});
  return true;
}

// ---- The stream object handed to the code under test ----

class FakeAudioStream final : public AudioStream {
 public:
  FakeAudioStream(std::shared_ptr<State> state, std::shared_ptr<FakeStream> stream,
                  std::optional<std::string> start_error)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        start_error_(std::move(start_error)) {}

  ~FakeAudioStream() override {
    state_->record(fmt::format("release {}", stream_->endpoint_id()));
    std::lock_guard lock(stream_->mutex_);
    stream_->released_ = true;
    stream_->playing_ = false;
    stream_->output_ = nullptr;
    stream_->input_ = nullptr;
    stream_->error_ = nullptr;
  }

  std::expected<void, std::string> play() override {
    state_->record(fmt::format("play {}", stream_->endpoint_id()));
    if (start_error_) return std::unexpected(*start_error_);
    std::lock_guard lock(stream_->mutex_);
    stream_->playing_ = true;
    return {};
  }

  std::expected<void, std::string> pause() override {
    state_->record(fmt::format("pause {}", stream_->endpoint_id()));
    std::lock_guard lock(stream_->mutex_);
    stream_->playing_ = false;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<FakeStream> stream_;
  std::optional<std::string> start_error_;
};

// ---- Device handles ----

class FakeDevice final : public AudioDevice {
 public:
  // `id` empty: the handle follows the default of the direction.
  FakeDevice(std::shared_ptr<State> state, AudioDirection direction, std::string id)
      : state_(std::move(state)), direction_(direction), id_(std::move(id)) {}

  AudioDirection direction() const override { return direction_; }

  std::expected<std::string, std::string> name() const override {
    state_->record(fmt::format("name {}", label()));
    auto ep = resolve();
    if (!ep) return std::unexpected(ep.error());
    if (ep->spec.name_error) return std::unexpected(*ep->spec.name_error);
    return ep->spec.name;
  }

  std::expected<std::string, std::string> id() const override {
    state_->record(fmt::format("id {}", label()));
    auto ep = resolve();
    if (!ep) return std::unexpected(ep.error());
    return ep->spec.id;
  }

  std::expected<StreamConfig, std::string> default_output_config() const override {
    state_->record(fmt::format("output_config {}", label()));
    auto ep = resolve();
    if (!ep) return std::unexpected(ep.error());
    if (ep->direction != AudioDirection::Output)
      return std::unexpected(std::string("not an output endpoint"));
    return ep->spec.config;
  }

  std::expected<StreamConfig, std::string> default_input_config() const override {
    state_->record(fmt::format("input_config {}", label()));
    auto ep = resolve();
    if (!ep) return std::unexpected(ep.error());
    return ep->spec.config;
  }

  std::expected<StreamConfig, std::string> raw_input_config() const override {
    state_->record(fmt::format("raw_config {}", label()));
    auto ep = resolve();
    if (!ep) return std::unexpected(ep.error());
    if (ep->spec.raw_error) return std::unexpected(*ep->spec.raw_error);
    if (!ep->spec.config) return std::unexpected(ep->spec.config.error());
    StreamConfig config = *ep->spec.config;
    config.format = SampleFormat::F32;
    return config;
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
      const StreamConfig& config, OutputCallback data, StreamErrorCallback error) override {
    state_->record(fmt::format("build_output {} {}", label(), config_text(config)));
    auto ep = resolve();
    if (!ep) return std::unexpected(ep.error());
    if (ep->direction != AudioDirection::Output)
      return std::unexpected(std::string("not an output endpoint"));
    if (ep->spec.build_error) return std::unexpected(*ep->spec.build_error);
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32)
      return std::unexpected(std::string("unsupported sample format"));
    std::shared_ptr<FakeStream> stream(
        new FakeStream(AudioDirection::Output, ep->spec.id, config, false, {}));
    stream->output_ = std::move(data);
    stream->error_ = std::move(error);
    return finish(std::move(stream), ep->spec.start_error);
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      const StreamConfig& config, InputCallback data, StreamErrorCallback error,
      const InputOptions& options) override {
    state_->record(fmt::format("build_input {} {}{}", label(), config_text(config),
                               options.raw ? " raw" : ""));
    auto ep = resolve();
    if (!ep) return std::unexpected(ep.error());
    if (ep->spec.build_error) return std::unexpected(*ep->spec.build_error);
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32)
      return std::unexpected(std::string("unsupported sample format"));
    std::shared_ptr<FakeStream> stream(new FakeStream(AudioDirection::Input, ep->spec.id, config,
                                                      ep->direction == AudioDirection::Output,
                                                      options));
    stream->input_ = std::move(data);
    stream->error_ = std::move(error);
    return finish(std::move(stream), ep->spec.start_error);
  }

 private:
  std::string label() const {
    return id_.empty() ? fmt::format("default:{}", direction_name(direction_)) : id_;
  }

  // A copy of the endpoint this handle designates right now.
  std::expected<State::Endpoint, std::string> resolve() const {
    MutexLock lock(state_->mutex);
    const std::string id = id_.empty() ? state_->default_slot(direction_) : id_;
    if (id.empty()) return std::unexpected(std::string("no default device"));
    const State::Endpoint* ep = state_->find(id);
    if (!ep) return std::unexpected(fmt::format("device {} not present", id));
    return *ep;
  }

  std::unique_ptr<AudioStream> finish(std::shared_ptr<FakeStream> stream,
                                      std::optional<std::string> start_error) {
    {
      MutexLock lock(state_->mutex);
      state_->streams.push_back(stream);
    }
    return std::make_unique<FakeAudioStream>(state_, std::move(stream), std::move(start_error));
  }

  std::shared_ptr<State> state_;
  AudioDirection direction_;
  std::string id_;
};

// ---- FakeAudioHost ----

FakeAudioHost::FakeAudioHost(std::string name, bool loopback_supported)
    : name_(std::move(name)),
      loopback_supported_(loopback_supported),
      state_(std::make_shared<State>()) {}

FakeAudioHost::~FakeAudioHost() = default;

void FakeAudioHost::add_endpoint(AudioDirection direction, FakeEndpointSpec spec) {
  MutexLock lock(state_->mutex);
  state_->endpoints.push_back({direction, std::move(spec)});
}

void FakeAudioHost::remove_endpoint(std::string_view id) {
  std::vector<std::shared_ptr<FakeStream>> affected;
  {
    MutexLock lock(state_->mutex);
    std::erase_if(state_->endpoints, [&](const State::Endpoint& e) { return e.spec.id == id; });
    if (state_->default_input == id) state_->default_input.clear();
    if (state_->default_output == id) state_->default_output.clear();
    for (const auto& s : state_->streams)
      if (s->endpoint_id() == id) affected.push_back(s);
  }
  for (const auto& s : affected)
    s->raise_error(StreamErrorKind::DeviceInvalidated, "the audio device was removed");
}

void FakeAudioHost::update_endpoint(FakeEndpointSpec spec) {
  MutexLock lock(state_->mutex);
  for (auto& e : state_->endpoints)
    if (e.spec.id == spec.id) e.spec = std::move(spec);
}

void FakeAudioHost::set_default(AudioDirection direction, std::string id) {
  MutexLock lock(state_->mutex);
  state_->default_slot(direction) = std::move(id);
}

void FakeAudioHost::set_enumeration_error(AudioDirection direction,
                                          std::optional<std::string> error) {
  MutexLock lock(state_->mutex);
  (direction == AudioDirection::Input ? state_->enum_error_input : state_->enum_error_output) =
      std::move(error);
}

std::vector<std::string> FakeAudioHost::calls() const {
  MutexLock lock(state_->mutex);
  return state_->calls;
}

void FakeAudioHost::clear_calls() {
  MutexLock lock(state_->mutex);
  state_->calls.clear();
}

std::vector<std::shared_ptr<FakeStream>> FakeAudioHost::streams() const {
  MutexLock lock(state_->mutex);
  return state_->streams;
}

std::shared_ptr<FakeStream> FakeAudioHost::last_stream() const {
  MutexLock lock(state_->mutex);
  return state_->streams.empty() ? nullptr : state_->streams.back();
}

size_t FakeAudioHost::live_streams() const {
  auto all = streams();
  return static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [](const auto& s) { return !s->released(); }));
}

std::expected<std::vector<AudioDevicePtr>, std::string> FakeAudioHost::devices(
    AudioDirection direction) {
  MutexLock lock(state_->mutex);
  state_->calls.push_back(fmt::format("devices {}", direction_name(direction)));
  const auto& error =
      direction == AudioDirection::Input ? state_->enum_error_input : state_->enum_error_output;
  if (error) return std::unexpected(*error);
  std::vector<AudioDevicePtr> out;
  for (const auto& e : state_->endpoints)
    if (e.direction == direction)
      out.push_back(std::make_shared<FakeDevice>(state_, direction, e.spec.id));
  return out;
}

AudioDevicePtr FakeAudioHost::default_device(AudioDirection direction) {
  MutexLock lock(state_->mutex);
  state_->calls.push_back(fmt::format("default {}", direction_name(direction)));
  const std::string& id = state_->default_slot(direction);
  if (id.empty() || !state_->find(id)) return nullptr;
  return std::make_shared<FakeDevice>(state_, direction, std::string());
}

}  // namespace tolvera::platform::fake
