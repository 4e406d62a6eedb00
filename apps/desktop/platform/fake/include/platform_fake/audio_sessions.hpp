#pragma once
// Scriptable audio sessions for tests: the sessions to list, volumes that remember what was
// set, and failures to inject. Process loopback and microphone records answer what the test
// set (Unsupported by default).

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_sessions.hpp"

namespace tolvera::platform::fake {

class FakeSessionVolume final : public SessionVolume {
 public:
  explicit FakeSessionVolume(float level = 1.0f) : level_(level) {}
  std::expected<float, SessionsError> master_volume() const override;
  std::expected<void, SessionsError> set_master_volume(float level) override;

  // The levels set, in order.
  std::vector<float> history() const;
  // Makes reads and writes fail (true) or work again.
  void set_failing(bool failing);

 private:
  mutable std::mutex mutex_;
  float level_;
  bool failing_ = false;
  std::vector<float> history_;
};

class FakeAudioSessions final : public AudioSessions {
 public:
  std::vector<AudioSession> render;
  std::vector<AudioSession> capture;
  std::vector<MicrophoneUseRecord> mic_records;
  bool mic_records_supported = false;
  // Set: every listing fails with this text.
  std::optional<std::string> listing_error;

  std::expected<std::vector<AudioSession>, SessionsError> render_sessions() override;
  std::expected<std::vector<AudioSession>, SessionsError> capture_sessions() override;
  bool process_loopback_supported(ProcessLoopbackMode mode) const override;
  std::expected<std::unique_ptr<AudioStream>, SessionsError> open_process_loopback(
      uint32_t pid, ProcessLoopbackMode mode, InputCallback data,
      StreamErrorCallback error) override;
  std::expected<std::vector<MicrophoneUseRecord>, SessionsError> microphone_use() override;

  // Modes answered as supported; an open in a supported mode records from `process_source`
  // (an endpoint of a fake host, 48000 Hz stereo F32), or fails when there is none.
  bool include_supported = false;
  bool exclude_supported = false;
  AudioDevicePtr process_source;

  // The process loopbacks asked for (pid, mode).
  std::vector<std::pair<uint32_t, ProcessLoopbackMode>> loopback_requests;
};

}  // namespace tolvera::platform::fake
