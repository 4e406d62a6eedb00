// Output streams, stream errors, downmix and the level probe.
#include "audio/streams.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/devices.hpp"
#include "base/text.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace tolvera {
namespace {

using platform::SampleFormat;
using platform::StreamErrorKind;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::audio::streams";

int16_t downmix_frame_f32(const float* frame, uint32_t c) {
  float s = -0.0f;
  for (uint32_t k = 0; k < c; ++k) s += frame[k];
  float v = s / static_cast<float>(c);
  v = v * 32767.0f;
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(v);
}

int16_t downmix_frame_i16(const int16_t* frame, uint32_t c) {
  int32_t sum = 0;
  for (uint32_t k = 0; k < c; ++k) sum += frame[k];
  return static_cast<int16_t>(sum / static_cast<int32_t>(c));
}

void raise_peak(const PeakCell& peak, double sum_squares, size_t count) {
  const float rms =
      count == 0 ? 0.0f : static_cast<float>(std::sqrt(sum_squares / static_cast<double>(count)));
  if (rms > peak->load(std::memory_order_relaxed)) peak->store(rms, std::memory_order_relaxed);
}

std::span<StereoFrame> fill_frames(Player& player, size_t frames) {
  // Sized once for the device's period; grows only if the device asks for more at once.
  if (player.fillBuffer.size() < frames) player.fillBuffer.resize(frames);
  std::span<StereoFrame> out(player.fillBuffer.data(), frames);
  player_fill(player, out);
  return out;
}

template <class T, class Convert>
void write_frames(Player& player, std::span<T> buffer, Convert convert) {
  const uint32_t ch = std::max<uint32_t>(player.channels, 1);
  const size_t frames = buffer.size() / ch;
  const std::span<StereoFrame> mixed = fill_frames(player, frames);
  T* out = buffer.data();
  for (const StereoFrame& f : mixed) {
    if (ch == 1) {
      *out++ = convert(static_cast<int16_t>((int32_t{f.left} + int32_t{f.right}) / 2));
      continue;
    }
    *out++ = convert(f.left);
    *out++ = convert(f.right);
    for (uint32_t k = 2; k < ch; ++k) *out++ = T{};
  }
  std::fill(out, buffer.data() + buffer.size(), T{});  // a trailing partial frame
}

}  // namespace

// ---- Stream errors ----

std::string stream_label(std::string_view tag) {
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"cable", "virtual microphone"},
      {"phones", "headphones"},
      {"mic", "microphone"},
      {"call", "call capture"},
  };
  std::string_view role = tag;
  for (const auto& [t, r] : kRoles) {
    if (t == tag) role = r;
  }
  return fmt::format("Tolvera — {}", role);
}

bool stream_error_lost(const platform::StreamError& error) {
  return error.kind == StreamErrorKind::DeviceInvalidated ||
         error.kind == StreamErrorKind::EndpointCreateFailed ||
         error.kind == StreamErrorKind::ResourcesInvalidated;
}

void stream_error_callback(const StreamErrorContext& context, const platform::StreamError& error) {
  if (stream_error_lost(error) && context.lost) context.lost->store(true);
  if (to_lower(error.text).find("underrun") != std::string::npos) {
    if (context.playing && !context.playing->load(std::memory_order_relaxed)) {
      log::debug(kLogTarget, "[audio:{}] {} while idle", context.tag, error.text);
      return;
    }
    if (context.underruns) context.underruns->fetch_add(1, std::memory_order_relaxed);
    log::warn(kLogTarget, "[audio:{}] {}", context.tag, error.text);
  } else {
    log::error(kLogTarget, "[audio:{}] stream error: {}", context.tag, error.text);
  }
}

platform::StreamErrorCallback stream_error_handler(
    std::string tag, LostFlag lost, UnderrunCount underruns,
    std::shared_ptr<const std::atomic<bool>> playing) {
  return [context = StreamErrorContext{std::move(tag), std::move(lost), std::move(underruns),
                                       std::move(playing)}](const platform::StreamError& error) {
    stream_error_callback(context, error);
  };
}

// ---- Output streams ----

void output_callback_i16(Player& player, std::span<int16_t> buffer) {
  write_frames(player, buffer, [](int16_t v) { return v; });
}

void output_callback_f32(Player& player, std::span<float> buffer) {
  write_frames(player, buffer, [](int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
}

std::expected<OutputStream, std::string> open_output_stream(const platform::AudioDevicePtr& device,
                                                            std::string_view tag,
                                                            std::vector<PlayerSource> sources,
                                                            EchoRefRingPtr echo_ref,
                                                            LoopRefRingPtr loop_ref) {
  if (!device) return std::unexpected(std::string("sem configuração de saída padrão: no device"));
  auto config = device->default_output_config();
  if (!config)
    return std::unexpected(fmt::format("sem configuração de saída padrão: {}", config.error()));
  if (loop_ref) loop_ref_ring_reset(*loop_ref, config->sample_rate);
  config->name = stream_label(tag);

  auto player =
      std::make_shared<Player>(player_new(std::move(sources), config->sample_rate, config->channels,
                                          std::move(echo_ref), std::move(loop_ref)));
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto underruns = std::make_shared<std::atomic<uint64_t>>(0);
  platform::StreamErrorCallback on_error =
      stream_error_handler(std::string(tag), lost, underruns, player->playing);

  platform::OutputCallback data;
  if (config->format == SampleFormat::I16) {
    data = [player](platform::OutputBuffer b) { output_callback_i16(*player, b.i16); };
  } else if (config->format == SampleFormat::F32) {
    data = [player](platform::OutputBuffer b) { output_callback_f32(*player, b.f32); };
  } else {
    return std::unexpected(fmt::format("formato de amostra não suportado na saída: {}",
                                       platform::sample_format_name(config->format)));
  }

  auto stream = device->build_output_stream(*config, std::move(data), std::move(on_error));
  if (!stream)
    return std::unexpected(fmt::format("não foi possível abrir a saída: {}", stream.error()));
  if (auto started = (*stream)->play(); !started)
    return std::unexpected(fmt::format("não foi possível iniciar a saída: {}", started.error()));

  OutputStream out;
  out.stream = std::move(*stream);
  out.format = std::string(platform::sample_format_name(config->format));
  out.lost = std::move(lost);
  out.underruns = std::move(underruns);
  out.rate = config->sample_rate;
  out.channels = config->channels;
  return out;
}

// ---- Headphones output ----

std::vector<PlayerSource> phones_sources(const PhonesRun& run) {
  std::vector<PlayerSource> sources;
  // The callback mixes without checks: a part the run does not have is left out.
  auto add = [&](PlaybackQueuePtr queue, OutputGainsPtr gains) {
    if (queue && gains) sources.push_back({std::move(queue), std::move(gains)});
  };
  add(run.inQueue, output_gains_new(true, 1.0f, 1.0f));
  add(run.monitorQueue, run.monitorGains);
  add(run.phonesQueue, run.phonesGains);
  const size_t tracks = std::min(run.trackQueues.size(), run.trackGains.size());
  for (size_t i = 0; i < tracks; ++i) add(run.trackQueues[i], run.trackGains[i]);
  return sources;
}

std::expected<OutputStream, std::string> open_phones_output(const PhonesRun& run,
                                                            const platform::AudioDevicePtr& device,
                                                            std::string_view name) {
  // The canceller must never compare against what a previous headphones stream played.
  if (run.echoRef) echo_ref_ring_clear(*run.echoRef);
  auto output = open_output_stream(device, "phones", phones_sources(run), run.echoRef, run.loopRef);
  if (!output) return std::unexpected(fmt::format("fones \"{}\": {}", name, output.error()));
  return output;
}

std::expected<OutputCandidates, std::string> output_candidates(
    AudioDevices audio, std::function<bool(const platform::AudioDevicePtr&)> filter) {
  auto devices = audio.host.devices(platform::AudioDirection::Output);
  if (!devices) return std::unexpected(devices.error());
  return OutputCandidates{&audio.memory, std::move(*devices), 0, std::move(filter)};
}

std::optional<NamedOutput> next_real_output_device(OutputCandidates& candidates,
                                                   std::string_view excluded) {
  while (candidates.next < candidates.devices.size()) {
    platform::AudioDevicePtr device = candidates.devices[candidates.next++];
    if (!device || (candidates.filter && !candidates.filter(device))) continue;
    std::string name = audio_device_name(*candidates.memory, device);
    if (name == excluded || is_blank(name) || is_virtual_device_name(name)) continue;
    return NamedOutput{std::move(device), std::move(name)};
  }
  return std::nullopt;
}

// ---- Downmix ----

size_t downmix_f32_to_i16_into(std::span<const float> samples, uint32_t channels,
                               std::span<int16_t> out) {
  const uint32_t c = std::max<uint32_t>(channels, 1);
  const size_t frames = std::min(samples.size() / c, out.size());
  for (size_t f = 0; f < frames; ++f) out[f] = downmix_frame_f32(samples.data() + f * c, c);
  return frames;
}

size_t downmix_i16_into(std::span<const int16_t> samples, uint32_t channels,
                        std::span<int16_t> out) {
  if (channels < 2) {
    const size_t n = std::min(samples.size(), out.size());
    std::copy_n(samples.begin(), n, out.begin());
    return n;
  }
  const size_t frames = std::min(samples.size() / channels, out.size());
  for (size_t f = 0; f < frames; ++f)
    out[f] = downmix_frame_i16(samples.data() + f * channels, channels);
  return frames;
}

namespace {

struct MonoState {
  uint32_t channels = 1;
  std::vector<int16_t> mono;
  MonoSink sink;
};

template <class Sample>
void deliver_mono(MonoState& s, std::span<const Sample> block) {
  const size_t frames = block.size() / s.channels;  // a trailing partial frame is dropped
  // Grows only for a block longer than any before: a device keeps its period.
  if (frames > s.mono.size()) s.mono.resize(frames);
  size_t got = 0;
  if constexpr (std::is_same_v<Sample, float>)
    got = downmix_f32_to_i16_into(block, s.channels, s.mono);
  else
    got = downmix_i16_into(block, s.channels, s.mono);
  s.sink(std::span<const int16_t>(s.mono.data(), got));
}

}  // namespace

platform::InputCallback mono_input_callback(uint32_t channels, uint32_t sample_rate,
                                            MonoSink sink) {
  auto state = std::make_shared<MonoState>();
  state->channels = std::max<uint32_t>(channels, 1);
  state->mono.resize(std::max<uint32_t>(sample_rate / 10, 480));
  state->sink = std::move(sink);
  return [state](platform::InputBuffer block) {
    try {
      if (!block.f32.empty()) deliver_mono(*state, block.f32);
      if (!block.i16.empty()) deliver_mono(*state, block.i16);
    } catch (...) {
      platform::report_fault(current_thread_name(), platform::current_exception_text());
    }
  };
}

std::vector<int16_t> downmix_f32_to_i16(std::span<const float> samples, uint32_t channels) {
  std::vector<int16_t> out(samples.size() / std::max<uint32_t>(channels, 1));
  downmix_f32_to_i16_into(samples, channels, out);
  return out;
}

std::vector<int16_t> downmix_i16(std::span<const int16_t> samples, uint32_t channels) {
  std::vector<int16_t> out(channels < 2 ? samples.size() : samples.size() / channels);
  downmix_i16_into(samples, channels, out);
  return out;
}

// ---- Level probe ----

void probe_callback_f32(const PeakCell& peak, uint32_t channels, std::span<const float> block) {
  const uint32_t c = std::max<uint32_t>(channels, 1);
  const size_t frames = block.size() / c;
  double sum = 0.0;
  for (size_t f = 0; f < frames; ++f) {
    const double v = downmix_frame_f32(block.data() + f * c, c);
    sum += v * v;
  }
  raise_peak(peak, sum, frames);
}

void probe_callback_i16(const PeakCell& peak, uint32_t channels, std::span<const int16_t> block) {
  const uint32_t c = std::max<uint32_t>(channels, 1);
  // One channel: every sample counts, as the downmix copies them all.
  const size_t frames = c < 2 ? block.size() : block.size() / c;
  double sum = 0.0;
  for (size_t f = 0; f < frames; ++f) {
    const double v = c < 2 ? block[f] : downmix_frame_i16(block.data() + f * c, c);
    sum += v * v;
  }
  raise_peak(peak, sum, frames);
}

std::expected<float, std::string> open_level_probe(const platform::AudioDevicePtr& device,
                                                   std::chrono::nanoseconds duration,
                                                   platform::Clock& clock) {
  if (!device) return std::unexpected(std::string("sem configuração de captura padrão: no device"));
  auto config = device->default_input_config();
  if (!config)
    return std::unexpected(fmt::format("sem configuração de captura padrão: {}", config.error()));
  auto peak = std::make_shared<std::atomic<float>>(0.0f);
  const uint32_t channels = config->channels;
  platform::InputCallback data;
  if (config->format == SampleFormat::F32) {
    data = [peak, channels](platform::InputBuffer b) { probe_callback_f32(peak, channels, b.f32); };
  } else if (config->format == SampleFormat::I16) {
    data = [peak, channels](platform::InputBuffer b) { probe_callback_i16(peak, channels, b.i16); };
  } else {
    return std::unexpected(
        fmt::format("formato não suportado: {}", platform::sample_format_name(config->format)));
  }
  auto stream = device->build_input_stream(*config, std::move(data),
                                           stream_error_handler("probe", nullptr), {});
  if (!stream) return std::unexpected(fmt::format("não foi possível abrir: {}", stream.error()));
  if (auto started = (*stream)->play(); !started)
    return std::unexpected(fmt::format("não foi possível iniciar: {}", started.error()));
  clock.sleep_for(std::chrono::duration_cast<platform::Clock::Duration>(duration));
  (void)(*stream)->pause();
  stream->reset();
  return peak->load(std::memory_order_relaxed);
}

}  // namespace tolvera
