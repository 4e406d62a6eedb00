#include "audio/test_playback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/player.hpp"
#include "audio/streams.hpp"
#include "base/text.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;

std::expected<AudioDevicePtr, std::string> pick_device(AudioDevices audio, std::string_view name,
                                                       AudioDirection direction,
                                                       std::string_view prefix) {
  std::expected<AudioDevicePtr, std::string> device =
      std::unexpected(std::string("nenhum dispositivo"));
  if (!is_blank(name)) {
    device = find_audio_device(audio, name, direction);  // the name as given, untrimmed
  } else if (auto pick = follow_default_device(audio, direction, true)) {
    device = pick->device;
  } else {
    device = std::unexpected(std::move(pick.error()));
  }
  if (!device) return std::unexpected(fmt::format("{}: {}", prefix, device.error()));
  return device;
}

}  // namespace

std::expected<AudioDevicePtr, std::string> pick_output_device(AudioDevices audio,
                                                              std::string_view name) {
  return pick_device(audio, name, AudioDirection::Output, "saída");
}

std::expected<AudioDevicePtr, std::string> pick_input_device(AudioDevices audio,
                                                             std::string_view name) {
  return pick_device(audio, name, AudioDirection::Input, "microfone");
}

std::expected<float, std::string> play_recorded_samples(AudioDevices audio, platform::Clock& clock,
                                                        std::string_view output,
                                                        std::span<const int16_t> samples) {
  if (samples.empty()) return std::unexpected(std::string("nothing_recorded"));
  auto device = pick_output_device(audio, output);
  if (!device) return std::unexpected(std::move(device.error()));
  const float seconds = static_cast<float>(samples.size()) / 16000.0f;

  PlaybackQueuePtr queue = playback_queue_new();
  playback_queue_append(*queue, samples);
  auto stream = open_output_stream(*device, "mictest",
                                   {PlayerSource{queue, output_gains_new(true, 1.0f, 1.0f)}},
                                   nullptr, nullptr);
  if (!stream) return std::unexpected(std::move(stream.error()));

  // A stalled device must not hold the page's command forever.
  const auto deadline = clock.now() + std::chrono::duration_cast<platform::Clock::Duration>(
                                          std::chrono::duration<float>(2.0f + seconds));
  while (playback_queue_len(*queue) > 0 && clock.now() < deadline) clock.sleep_for(50ms);
  // What the device already took from the queue is still to be heard.
  clock.sleep_for(250ms);
  stream->stream.reset();
  return seconds;
}

std::vector<int16_t> test_sound_samples() {
  constexpr float kTones[] = {523.25f, 659.25f, 783.99f};
  constexpr size_t kToneSamples = 4480;
  std::vector<int16_t> out;
  out.reserve(kTestSoundSamples);
  for (float f : kTones) {
    for (size_t k = 0; k < kToneSamples; ++k) {
      const float t = static_cast<float>(k) / 16000.0f;
      const float envelope = std::exp(-3.5f * t / 0.28f) * std::min(t / 0.015f, 1.0f);
      const float value = std::sin(6.2831855f * f * t) * envelope * 0.22f * 32767.0f;
      out.push_back(static_cast<int16_t>(std::clamp(value, -32768.0f, 32767.0f)));
    }
  }
  return out;
}

std::expected<float, std::string> play_test_sound_blocking(AudioDevices audio,
                                                           platform::Clock& clock) {
  const std::vector<int16_t> chime = test_sound_samples();
  return play_recorded_samples(audio, clock, "", chime);
}

}  // namespace tolvera
