#pragma once
// Opening the capture of one input for a translation run: the device's blocks are reduced
// to mono 16-bit at the device's own rate and offered to the capture's processing thread.
// Direct mode ("RAW") captures the source as 32-bit floats at its own rate and channel
// count and asks the sound server to put no filter (such as its echo canceller) in front;
// it is tried first when the flags ask for it, and falls back to the normal capture with
// one warning when the device offers no direct capture.
//
// Thread contract: open_mic_capture blocks its caller only while the stream is set up; the
// returned MicCapture belongs to the caller, and releasing it returns once the device
// callback has ended. The processing thread is never joined: it ends by itself.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "audio/aec.hpp"
#include "audio/capture.hpp"
#include "audio/player.hpp"
#include "platform/audio.hpp"

namespace tolvera {

struct MicCapture {
  std::unique_ptr<platform::AudioStream> stream;  // capture stops when released
  bool raw = false;
  // "I16" or "F32" in normal mode; "Float 32-bit (PulseAudio RAW)" in direct mode.
  std::string description;
  uint32_t rate = 0;
  uint16_t channels = 0;  // before the downmix
};

// The endpoint identifier. Error: "id do dispositivo: {}".
std::expected<std::string, std::string> audio_device_id(const platform::AudioDevice& device);

struct RawFormat {
  uint32_t rate = 0;
  uint16_t channels = 0;
};
// Whether the device offers a direct capture, and in which format.
std::expected<RawFormat, std::string> probe_raw_mode(const platform::AudioDevice& device);

// `flags` absent (the call source) never captures directly. Context, flags and ring are
// handed to the processing thread and released on every failure.
std::expected<MicCapture, std::string> open_mic_capture(
    const platform::AudioDevicePtr& device, std::string_view tag, CaptureCtx ctx,
    CaptureFlagsPtr flags, EchoRefRingPtr echoRef,
    const ProcessingFactory& factory = webrtc_processing());

}  // namespace tolvera
