#include "platform_fake/audio_sessions.hpp"

#include <algorithm>

namespace tolvera::platform::fake {

std::expected<float, SessionsError> FakeSessionVolume::master_volume() const {
  MutexLock lock(mutex_);
  if (failing_) return std::unexpected(SessionsError{SessionsErrorKind::Failed, "volume failed"});
  return level_;
}

std::expected<void, SessionsError> FakeSessionVolume::set_master_volume(float level) {
  MutexLock lock(mutex_);
  if (failing_) return std::unexpected(SessionsError{SessionsErrorKind::Failed, "volume failed"});
  level_ = std::clamp(level, 0.0f, 1.0f);
  changes_.push_back({clock_ != nullptr ? clock_->now() : Clock::TimePoint{}, level_});
  return {};
}

std::vector<float> FakeSessionVolume::history() const {
  MutexLock lock(mutex_);
  std::vector<float> out;
  for (const auto& c : changes_) out.push_back(c.level);
  return out;
}

std::vector<FakeSessionVolume::Change> FakeSessionVolume::changes() const {
  MutexLock lock(mutex_);
  return changes_;
}

float FakeSessionVolume::level() const {
  MutexLock lock(mutex_);
  return level_;
}

AudioSession FakeAudioSessions::session(uint32_t pid, std::string path, std::string endpoint,
                                        bool active, std::shared_ptr<FakeSessionVolume> volume) {
  AudioSession s;
  s.instance_id = "session:" + std::to_string(pid) + ":" + path;
  s.endpoint_name = std::move(endpoint);
  s.pid = pid;
  s.image_path = std::move(path);
  s.active = active;
  s.volume = std::move(volume);
  return s;
}

void FakeSessionVolume::set_failing(bool failing) {
  MutexLock lock(mutex_);
  failing_ = failing;
}

std::expected<std::vector<AudioSession>, SessionsError> FakeAudioSessions::render_sessions() {
  if (listing_error)
    return std::unexpected(SessionsError{SessionsErrorKind::Failed, *listing_error});
  return render;
}

std::expected<std::vector<AudioSession>, SessionsError> FakeAudioSessions::capture_sessions() {
  if (listing_error)
    return std::unexpected(SessionsError{SessionsErrorKind::Failed, *listing_error});
  return capture;
}

std::expected<std::unique_ptr<AudioStream>, SessionsError> FakeAudioSessions::open_process_loopback(
    uint32_t pid, ProcessLoopbackMode mode, InputCallback data, StreamErrorCallback error) {
  loopback_requests.emplace_back(pid, mode);
  if (!process_loopback_supported(mode)) {
    return std::unexpected(SessionsError{SessionsErrorKind::Unsupported, "unsupported"});
  }
  if (!process_source) {
    return std::unexpected(SessionsError{SessionsErrorKind::Failed, "no such process"});
  }
  auto stream = process_source->build_input_stream({48000, 2, SampleFormat::F32}, std::move(data),
                                                   std::move(error), {});
  if (!stream) return std::unexpected(SessionsError{SessionsErrorKind::Failed, stream.error()});
  return std::move(*stream);
}

bool FakeAudioSessions::process_loopback_supported(ProcessLoopbackMode mode) const {
  return mode == ProcessLoopbackMode::IncludeTree ? include_supported : exclude_supported;
}

std::expected<std::vector<MicrophoneUseRecord>, SessionsError> FakeAudioSessions::microphone_use() {
  if (!mic_records_supported) {
    return std::unexpected(SessionsError{SessionsErrorKind::Unsupported, "unsupported"});
  }
  return mic_records;
}

}  // namespace tolvera::platform::fake
