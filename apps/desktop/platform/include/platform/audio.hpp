
#pragma once
// The audio input/output layer: endpoints per direction, the current default of a direction,
// and capture and render streams driven by the device (the device pulls or pushes blocks
// through a data callback on its own thread). Backends: the system's sound server, a
// pull-driven fake for tests.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tolvera::platform {

enum class AudioDirection { Input, Output };

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// Short name of a sample format: its kind and bit width ("I16", "F32", "U16", "F64").
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;
  // How sound mixers list a stream built with it; blank: "playback" or "capture".
  std::string name{};
};

enum class StreamErrorKind {
  DeviceInvalidated,     // the endpoint went away
  EndpointCreateFailed,  // the endpoint could not be (re)created
  ResourcesInvalidated,  // the stream's resources were lost
  Other,
};

// The text is for display.
using StreamError = Error<StreamErrorKind, StreamErrorKind::Other>;

// Interleaved samples of one device period. Exactly one of the spans is non-empty, matching
// the stream's sample format (I16 or F32).
struct OutputBuffer {
  std::span<int16_t> i16;
  std::span<float> f32;
};
struct InputBuffer {
  std::span<const int16_t> i16;
  std::span<const float> f32;
};

// Called on the stream's own thread. Must not block, allocate or log per call.
using OutputCallback = std::function<void(OutputBuffer)>;
using InputCallback = std::function<void(InputBuffer)>;
// Called on the stream's thread or the backend's event thread.
using StreamErrorCallback = std::function<void(const StreamError&)>;

// A running stream; playback or capture stops and the callbacks are released when it is
// destroyed (after the last callback returned).
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> play() = 0;
  virtual std::expected<void, std::string> pause() = 0;
};

struct InputOptions {
  // Capture without the system's own processing, when the device allows it.
  bool raw = false;
};

// A device handle. It designates either one specific endpoint or the current system default
// of a direction, resolved anew at each use. Released when the last reference goes.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual AudioDirection direction() const = 0;
  // The display name; an error (its display text) when it cannot be read.
  virtual std::expected<std::string, std::string> name() const = 0;
  // A stable endpoint identifier.
  virtual std::expected<std::string, std::string> id() const = 0;
  virtual std::expected<StreamConfig, std::string> default_output_config() const = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
  // Render stream in the config's rate, channels and format (I16 or F32), with the device's
  // default buffer size. Not started.
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
      const StreamConfig& config, OutputCallback data, StreamErrorCallback error) = 0;
  // The configuration of a capture without the sound server's filters: the source's own
  // rate and channel count in 32-bit floats. An error when the device offers none.
  virtual std::expected<StreamConfig, std::string> raw_input_config() const {
    auto config = default_input_config();
    if (!config) return config;
    config->format = SampleFormat::F32;
    return config;
  }
  // Capture stream. On an output device this records what the device plays (loopback).
  // Not started.
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      const StreamConfig& config, InputCallback data, StreamErrorCallback error,
      const InputOptions& options) = 0;
};

using AudioDevicePtr = std::shared_ptr<AudioDevice>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Name of the host layer, as shown in the device report.
  virtual std::string_view name() const = 0;
  // Whether output devices can be captured (loopback).
  virtual bool loopback_supported() const = 0;
  // The active endpoints of a direction, in the system's order.
  virtual std::expected<std::vector<AudioDevicePtr>, std::string> devices(
      AudioDirection direction) = 0;
  // A handle that follows the system default of the direction; none when the system has
  // no default of that direction right now.
  virtual AudioDevicePtr default_device(AudioDirection direction) = 0;
};

}  // namespace tolvera::platform
