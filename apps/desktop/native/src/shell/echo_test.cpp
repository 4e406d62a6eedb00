#include "shell/echo_test.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "audio/player.hpp"
#include "audio/streams.hpp"
#include "audio/test_playback.hpp"
#include "base/json/write.hpp"
#include "base/sync.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::mictest";

struct EchoCapture {
  Mutex mutex;
  std::vector<int16_t> samples TOLVERA_GUARDED_BY(mutex);
};

platform::InputCallback echo_callback(std::shared_ptr<EchoCapture> capture, uint32_t channels,
                                      uint32_t rate) {
  struct State {
    std::shared_ptr<EchoCapture> capture;
    uint32_t channels;
    std::vector<int16_t> mono;
  };
  auto s = std::make_shared<State>(
      State{std::move(capture), std::max<uint32_t>(channels, 1), std::vector<int16_t>(rate / 10)});
  return [s](platform::InputBuffer block) {
    try {
      const size_t frames = (block.f32.empty() ? block.i16.size() : block.f32.size()) / s->channels;
      if (frames > s->mono.size()) s->mono.resize(frames);
      const size_t got = block.f32.empty()
                             ? downmix_i16_into(block.i16, s->channels, s->mono)
                             : downmix_f32_to_i16_into(block.f32, s->channels, s->mono);
      MutexLock lock(s->capture->mutex);
      s->capture->samples.insert(s->capture->samples.end(), s->mono.begin(),
                                 s->mono.begin() + static_cast<ptrdiff_t>(got));
    } catch (...) {
      platform::report_fault(current_thread_name(), platform::current_exception_text());
    }
  };
}

size_t captured_count(EchoCapture& capture) {
  MutexLock lock(capture.mutex);
  return capture.samples.size();
}

}  // namespace

float echo_level_db(std::span<const int16_t> samples) {
  if (samples.empty()) return -180.0f;
  double sum = 0.0;
  for (int16_t x : samples) sum += static_cast<double>(x) * static_cast<double>(x);
  const auto root = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  return 20.0f * std::log10(std::max(root * 3.0517578125e-05f, 1e-9f));
}

float echo_rise_db(std::span<const int16_t> captured, size_t mark, uint32_t rate) {
  mark = std::min(mark, captured.size());
  const size_t skip = rate / 10;
  const float quiet = mark > skip ? echo_level_db(captured.subspan(skip, mark - skip)) : -180.0f;
  const std::span<const int16_t> after = captured.subspan(mark);
  const size_t window = std::max<size_t>(3 * static_cast<size_t>(rate) / 10, 1);
  const size_t hop = std::max<size_t>(window / 3, 1);
  float loudest = -180.0f;
  if (after.size() < window) {
    loudest = echo_level_db(after);
  } else {
    for (size_t at = 0; at + window <= after.size(); at += hop)
      loudest = std::max(loudest, echo_level_db(after.subspan(at, window)));
  }
  return std::max(loudest - quiet, 0.0f);
}

std::string_view echo_verdict(float rise_db) {
  if (rise_db >= 15.0f) return "strong";
  if (rise_db >= 6.0f) return "some";
  return "none";
}

std::vector<int16_t> echo_sweep() {
  std::vector<int16_t> out(19200);
  const float k = 1.9188209f;
  for (size_t i = 0; i < out.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    const float phase = 1884.9557f * (std::exp(k * t) - 1.0f) / k;
    const float envelope = std::max(0.0f, std::min((1.2f - t) / 0.05f, std::min(t / 0.05f, 1.0f)));
    const float v = std::sin(phase) * 4633.9536f * envelope;
    out[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
  return out;
}

std::expected<EchoTestResult, std::string> mic_test_echo_blocking(AudioDevices audio,
                                                                  platform::Clock& clock,
                                                                  std::string_view input,
                                                                  std::string_view output) {
  auto mic = pick_input_device(audio, input);
  if (!mic) return std::unexpected(std::move(mic.error()));
  auto out = pick_output_device(audio, output);
  if (!out) return std::unexpected(std::move(out.error()));
  EchoTestResult result;
  result.output = audio_device_name(audio.memory, *out);
  auto config = (*mic)->default_input_config();
  if (!config) return std::unexpected(fmt::format("microfone: {}", config.error()));
  if (config->format != SampleFormat::F32 && config->format != SampleFormat::I16)
    return std::unexpected(
        fmt::format("formato não suportado: {}", platform::sample_format_name(config->format)));
  auto capture = std::make_shared<EchoCapture>();
  config->name = stream_label("mictest");
  auto input_stream = (*mic)->build_input_stream(
      *config, echo_callback(capture, config->channels, config->sample_rate),
      [](const platform::StreamError& e) { log::warn(kLogTarget, "[mictest] {}", e.text); }, {});
  if (!input_stream)
    return std::unexpected(
        fmt::format("não foi possível abrir o microfone: {}", input_stream.error()));
  if (auto started = (*input_stream)->play(); !started)
    return std::unexpected(
        fmt::format("não foi possível iniciar o microfone: {}", started.error()));

  clock.sleep_for(600ms);
  const size_t mark = captured_count(*capture);
  PlaybackQueuePtr queue = playback_queue_new();
  playback_queue_append(*queue, echo_sweep());
  auto played = open_output_stream(
      *out, "mictest", {PlayerSource{queue, output_gains_new(true, 1.0f, 1.0f)}}, nullptr, nullptr);
  if (!played) return std::unexpected(std::move(played.error()));  // the input closes too
  const auto deadline = clock.now() + 4s;
  while (playback_queue_len(*queue) > 0 && clock.now() < deadline) clock.sleep_for(20ms);
  clock.sleep_for(250ms);
  played->stream.reset();
  input_stream->reset();

  std::vector<int16_t> captured;
  {
    MutexLock lock(capture->mutex);
    captured.swap(capture->samples);
  }
  result.riseDb = echo_rise_db(captured, mark, config->sample_rate);
  result.verdict = std::string(echo_verdict(result.riseDb));
  return result;
}

std::string write_echo_test_result(const EchoTestResult& result) {
  std::string out = "{";
  bool any = false;
  json_field_text(out, any, "output", result.output);
  json_field_f32(out, any, "riseDb", result.riseDb);
  json_field_text(out, any, "verdict", result.verdict);
  return out + "}";
}

}  // namespace tolvera
