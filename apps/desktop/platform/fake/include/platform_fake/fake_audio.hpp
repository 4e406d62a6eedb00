#pragma once
// A deterministic audio host for tests. Nothing runs on its own: the test pulls frames out of
// output streams (the data callback fills a buffer the fake provides), pushes blocks into
// input streams and raises stream errors, all on the test's thread. Endpoints, defaults,
// unreadable names, enumeration errors and build/start failures are injected; every request
// the code under test makes is recorded.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.hpp"

namespace tolvera::platform::fake {

struct FakeEndpointSpec {
  std::string id;  // unique across both directions
  std::string name;
  // Set: the name cannot be read; this is the error text.
  std::optional<std::string> name_error = std::nullopt;
  // The default configuration (for an output endpoint also that of its loopback capture);
  // an error makes the configuration unreadable.
  std::expected<StreamConfig, std::string> config = StreamConfig{48000, 2, SampleFormat::F32};
  std::optional<std::string> build_error = std::nullopt;  // building a stream fails with this text
  std::optional<std::string> start_error = std::nullopt;  // starting a stream fails with this text
  std::optional<std::string> raw_error = std::nullopt;    // the device refuses filter-free capture
};

// The test's view of one stream that the code under test built.
class FakeStream {
 public:
  AudioDirection direction() const { return direction_; }
  const std::string& endpoint_id() const { return endpoint_id_; }
  const StreamConfig& config() const { return config_; }
  // A capture stream built on an output endpoint.
  bool loopback() const { return loopback_; }
  const InputOptions& input_options() const { return input_options_; }

  bool playing() const;
  bool released() const;
  // Data callbacks made so far.
  size_t callbacks() const;

  // Output streams: calls the data callback once for `frames` frames and returns the
  // interleaved samples it wrote (the buffer starts filled with a marker: 0x5A5A, or NaN).
  // Nothing is called, and the result is empty, while the stream is not playing.
  std::vector<int16_t> pull_i16(size_t frames);
  std::vector<float> pull_f32(size_t frames);
  // Input streams: hands one block of interleaved samples to the data callback. Returns
  // false (nothing called) while the stream is not playing.
  bool push_i16(const std::vector<int16_t>& samples);
  bool push_f32(const std::vector<float>& samples);
  // Calls the error callback (also after the stream stopped, as a backend may). False once
  // the stream is released.
  bool raise_error(StreamErrorKind kind, std::string text);

 private:
  friend class FakeAudioHost;
  friend class FakeAudioStream;
  friend class FakeDevice;
  FakeStream(AudioDirection direction, std::string endpoint_id, StreamConfig config, bool loopback,
             InputOptions options);

  const AudioDirection direction_;
  const std::string endpoint_id_;
  const StreamConfig config_;
  const bool loopback_;
  const InputOptions input_options_;

  // Held while a callback runs, so releasing waits for it as real backends do. Recursive,
  // and so not a checked Mutex: a callback may stop or release its own stream.
  mutable std::recursive_mutex mutex_;
  OutputCallback output_;
  InputCallback input_;
  StreamErrorCallback error_;
  bool playing_ = false;
  bool released_ = false;
  size_t callbacks_ = 0;
};

class FakeAudioHost final : public AudioHost {
 public:
  explicit FakeAudioHost(std::string name = "Fake", bool loopback_supported = true);
  ~FakeAudioHost() override;

  // ---- scripting ----
  void add_endpoint(AudioDirection direction, FakeEndpointSpec spec);
  // Takes the endpoint away: it leaves the lists (and the default, when it was one), its
  // handles stop resolving, and its live streams get a DeviceInvalidated error.
  void remove_endpoint(std::string_view id);
  // Replaces the description of an existing endpoint (same id), e.g. to rename it.
  void update_endpoint(FakeEndpointSpec spec);
  // "" means the direction has no default.
  void set_default(AudioDirection direction, std::string id);
  // Set: enumerating the direction fails with this text.
  void set_enumeration_error(AudioDirection direction, std::optional<std::string> error);

  // ---- inspection ----
  // Every request made, in order, e.g. "devices input", "default output", "name spk",
  // "id default:output", "output_config spk", "build_output spk 48000/2/F32", "play spk",
  // "pause spk", "release spk", "build_input mic 48000/1/I16 raw".
  std::vector<std::string> calls() const;
  void clear_calls();
  // Every stream built, oldest first.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  // The newest stream, or none.
  std::shared_ptr<FakeStream> last_stream() const;
  // Streams built and not yet released.
  size_t live_streams() const;

  // ---- AudioHost ----
  std::string_view name() const override { return name_; }
  bool loopback_supported() const override { return loopback_supported_; }
  std::expected<std::vector<AudioDevicePtr>, std::string> devices(
      AudioDirection direction) override;
  AudioDevicePtr default_device(AudioDirection direction) override;

  struct State;

 private:
  std::string name_;
  bool loopback_supported_;
  std::shared_ptr<State> state_;
};

}  // namespace tolvera::platform::fake
