#include "shell/mic_test.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "audio/capture.hpp"
#include "audio/dsp.hpp"
#include "audio/mic_capture.hpp"
#include "audio/streams.hpp"
#include "audio/test_playback.hpp"
#include "base/json/write.hpp"
#include "engine/status.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace tolvera {
namespace {

using platform::SampleFormat;
using StreamPtr = std::unique_ptr<platform::AudioStream>;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::mictest";
constexpr std::string_view kRawLogTarget = "tolvera_translate_lib::audio::streams::raw";

// What one recording fills, from the stream's thread; read once the stream is gone.
struct TakeBuffer {
  Mutex mutex;
  std::vector<int16_t> samples TOLVERA_GUARDED_BY(mutex);
  std::optional<std::string> lost TOLVERA_GUARDED_BY(mutex);  // why the stream died mid-take
};

platform::InputCallback take_callback(std::shared_ptr<TakeBuffer> take, uint32_t channels,
                                      uint32_t rate) {
  return mono_input_callback(channels, rate,
                             [take = std::move(take)](std::span<const int16_t> mono) {
                               MutexLock lock(take->mutex);
                               take->samples.insert(take->samples.end(), mono.begin(), mono.end());
                             });
}

platform::StreamErrorCallback take_stream_error(std::shared_ptr<TakeBuffer> take) {
  return [take = std::move(take)](const platform::StreamError& error) {
    log::warn(kLogTarget, "[mictest] {}", error.text);
    if (!stream_error_lost(error)) return;
    MutexLock lock(take->mutex);
    if (!take->lost) take->lost = error.text;
  };
}

struct Recorded {
  std::vector<int16_t> take;
  uint32_t rate = 0;
};

std::shared_ptr<TakeBuffer> take_buffer(uint32_t rate, std::chrono::duration<float> duration) {
  auto take = std::make_shared<TakeBuffer>();
  MutexLock lock(take->mutex);
  take->samples.reserve(static_cast<size_t>(static_cast<float>(rate) * duration.count()) + 4800);
  return take;
}

// Runs the started stream for `duration`, then releases it and takes what it captured. A
// stream that died on the way gives only part of the take, which would be rated as if whole.
std::expected<Recorded, std::string> finish(StreamPtr stream,
                                            const std::shared_ptr<TakeBuffer>& take, uint32_t rate,
                                            platform::Clock& clock,
                                            std::chrono::duration<float> duration) {
  clock.sleep_for(std::chrono::duration_cast<platform::Clock::Duration>(duration));
  stream.reset();  // returns after the last callback
  MutexLock lock(take->mutex);
  if (take->lost)
    return std::unexpected(fmt::format("o microfone parou durante o teste: {}", *take->lost));
  return Recorded{std::move(take->samples), rate};
}

// The direct capture; none when the device offers none (the normal capture follows).
std::optional<std::expected<Recorded, std::string>> record_raw(
    const AudioDevicePtr& device, platform::Clock& clock, std::chrono::duration<float> duration) {
  auto id = audio_device_id(*device);
  auto format = id ? probe_raw_mode(*device) : std::unexpected(id.error());
  if (!format) {
    log::warn(kLogTarget, "[mictest] modo RAW indisponível, usando o normal: {}", format.error());
    return std::nullopt;
  }
  auto take = take_buffer(format->rate, duration);
  const platform::StreamConfig config{format->rate, format->channels, SampleFormat::F32,
                                      stream_label("mictest")};
  auto stream =
      device->build_input_stream(config, take_callback(take, format->channels, format->rate),
                                 take_stream_error(take), {.raw = true});
  std::expected<void, std::string> started =
      stream ? (*stream)->play() : std::unexpected(stream.error());
  if (!started)
    return std::unexpected(
        fmt::format("não foi possível abrir a captura RAW: {}", started.error()));
  log::info(kRawLogTarget,
            "[audio:mictest] captura RAW (sem processamento do PulseAudio): {} Hz, {} ch",
            format->rate, format->channels);
  return finish(std::move(*stream), take, format->rate, clock, duration);
}

std::expected<Recorded, std::string> record_normal(const AudioDevicePtr& device,
                                                   platform::Clock& clock,
                                                   std::chrono::duration<float> duration) {
  auto config = device->default_input_config();
  if (!config)
    return std::unexpected(fmt::format("sem configuração de captura padrão: {}", config.error()));
  if (config->format != SampleFormat::F32 && config->format != SampleFormat::I16)
    return std::unexpected(
        fmt::format("formato não suportado: {}", platform::sample_format_name(config->format)));
  auto take = take_buffer(config->sample_rate, duration);
  config->name = stream_label("mictest");
  auto stream = device->build_input_stream(
      *config, take_callback(take, config->channels, config->sample_rate), take_stream_error(take),
      {});
  if (!stream)
    return std::unexpected(fmt::format("não foi possível abrir o microfone: {}", stream.error()));
  if (auto started = (*stream)->play(); !started)
    return std::unexpected(
        fmt::format("não foi possível iniciar o microfone: {}", started.error()));
  return finish(std::move(*stream), take, config->sample_rate, clock, duration);
}

// The take rated against the stored noise take, and the 16 kHz copy that replaces the voice
// take.
std::optional<MicQuality> rate_voice(MicTestState& state, const Recorded& recorded) {
  VoiceMeter meter = voice_meter_new(recorded.rate);
  meter.raw = state.raw;
  voice_meter_push(meter, state.noise);
  voice_meter_push(meter, recorded.take);
  std::optional<MicQuality> reading = measure_take(meter);
  Resampler r = resampler_new(std::max<uint32_t>(recorded.rate, 1), 16000);
  state.voice = resample_i16(r, recorded.take);
  return reading;
}

}  // namespace

float mic_take_level_db(const std::vector<int16_t>& take) {
  if (take.empty()) return -180.0f;
  double sum = 0.0;
  for (int16_t x : take) sum += static_cast<double>(x) * static_cast<double>(x);
  const auto root = static_cast<float>(std::sqrt(sum / static_cast<double>(take.size())));
  return 20.0f * std::log10(std::max(root / 32768.0f, 1e-9f));
}

std::expected<MicTestResult, std::string> mic_test_record_blocking(
    MicTestSlot& slot, AudioDevices audio, platform::Clock& clock, std::string_view device,
    std::string_view phase, float seconds, bool raw) {
  auto mic = pick_input_device(audio, device);
  if (!mic) return std::unexpected(std::move(mic.error()));
  const std::string name = audio_device_name(audio.memory, *mic);
  if (std::isnan(seconds)) return std::unexpected(std::string("seconds inválido"));
  const std::chrono::duration<float> duration(std::clamp(seconds, 1.0f, 10.0f));

  std::optional<std::expected<Recorded, std::string>> captured;
  if (raw) captured = record_raw(*mic, clock, duration);
  if (!captured) captured = record_normal(*mic, clock, duration);
  if (!*captured) return std::unexpected(std::move(captured->error()));
  Recorded recorded = std::move(**captured);

  MicTestResult result;
  result.device = name;
  result.levelDb = mic_take_level_db(recorded.take);
  auto state = slot.state.lock();
  if (!*state) state->emplace();
  MicTestState& s = **state;
  if (s.deviceName != name || s.rate != recorded.rate || s.raw != raw)
    s = MicTestState{{}, {}, name, recorded.rate, raw};
  if (phase == "noise") {
    s.noise = std::move(recorded.take);
    s.voice.clear();
    return result;
  }
  result.reading = rate_voice(s, recorded);
  result.noSpeech = !result.reading;
  return result;
}

std::expected<float, std::string> mic_test_play_blocking(MicTestSlot& slot, AudioDevices audio,
                                                         platform::Clock& clock,
                                                         std::string_view output) {
  std::vector<int16_t> voice;
  {
    auto state = slot.state.lock();
    if (*state) voice = (*state)->voice;
  }
  return play_recorded_samples(audio, clock, output, voice);
}

void mic_test_clear(MicTestSlot& slot) {
  slot.state.lock()->reset();
}

std::string write_mic_test_result(const MicTestResult& result) {
  std::string out = "{";
  bool any = false;
  json_field_text(out, any, "device", result.device);
  json_field_f32(out, any, "levelDb", result.levelDb);
  json_field_raw(out, any, "reading", write_mic_quality(result.reading));
  json_field_bool(out, any, "noSpeech", result.noSpeech);
  return out + "}";
}

}  // namespace tolvera
