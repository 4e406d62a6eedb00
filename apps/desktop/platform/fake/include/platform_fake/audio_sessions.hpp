#pragma once
// Scriptable audio sessions for tests: the sessions to list, volumes that remember what was
// set, and failures to inject. Process loopback and microphone records answer what the test
// set (Unsupported by default).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_sessions.hpp"
#include "platform/clock.hpp"
#include "platform/sync.hpp"

namespace tolvera::platform::fake {

class FakeSessionVolume final : public SessionVolume {
 public:
  // With a clock, every level set is stamped with its time (ramps in virtual time).
  explicit FakeSessionVolume(float level = 1.0f, const Clock* clock = nullptr)
      : level_(level), clock_(clock) {}
  std::expected<float, SessionsError> master_volume() const override;
  std::expected<void, SessionsError> set_master_volume(float level) override;

  struct Change {
    Clock::TimePoint at{};
    float level = 0.0f;
  };
  // The levels set, in order.
  std::vector<float> history() const;
  std::vector<Change> changes() const;
  float level() const;
  // Makes reads and writes fail (true) or work again.
  void set_failing(bool failing);

 private:
  mutable Mutex mutex_;
  float level_ TOLVERA_GUARDED_BY(mutex_);
  const Clock* clock_;
  bool failing_ TOLVERA_GUARDED_BY(mutex_) = false;
  std::vector<Change> changes_ TOLVERA_GUARDED_BY(mutex_);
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

  // A session as the sound server would list it; its volume stamps changes with `clock`.
  static AudioSession session(uint32_t pid, std::string path, std::string endpoint, bool active,
                              std::shared_ptr<FakeSessionVolume> volume = nullptr);
  // Modes answered as supported; an open in a supported mode records from `process_source`
  // (an endpoint of a fake host, 48000 Hz stereo F32), or fails when there is none.
  bool include_supported = false;
  bool exclude_supported = false;
  AudioDevicePtr process_source;

  // The process loopbacks asked for (pid, mode).
  std::vector<std::pair<uint32_t, ProcessLoopbackMode>> loopback_requests;
};

}  // namespace tolvera::platform::fake
