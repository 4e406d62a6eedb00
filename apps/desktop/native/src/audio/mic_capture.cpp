#include "audio/mic_capture.hpp"

#include <fmt/format.h>

#include "audio/capture_dsp.hpp"
#include "audio/streams.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::audio::streams";
constexpr std::string_view kRawLogTarget = "tolvera_translate_lib::audio::streams::raw";

using platform::SampleFormat;

platform::InputCallback capture_callback(CaptureSender sender,
                                         const platform::StreamConfig& config) {
  const uint32_t channels = config.channels;
  if (config.format == SampleFormat::F32) {
    return [sender = std::move(sender), channels](platform::InputBuffer block) {
      capture_callback_f32(sender, channels, block.f32);
    };
  }
  return [sender = std::move(sender), channels](platform::InputBuffer block) {
    capture_callback_i16(sender, channels, block.i16);
  };
}

std::expected<MicCapture, std::string> open_raw(const platform::AudioDevicePtr& device,
                                                std::string_view tag, CaptureCtx ctx,
                                                CaptureFlagsPtr flags, EchoRefRingPtr echoRef,
                                                const ProcessingFactory& factory,
                                                RawFormat format) {
  auto sender = spawn_capture_dsp(
      std::string(tag), capture_processor_new(format.rate, std::move(ctx), std::move(flags),
                                              std::move(echoRef), factory));
  if (!sender) return std::unexpected(sender.error());
  const platform::StreamConfig config{format.rate, format.channels, SampleFormat::F32,
                                      stream_label(tag)};
  auto stream =
      device->build_input_stream(config, capture_callback(std::move(*sender), config),
                                 stream_error_handler(std::string(tag), nullptr), {.raw = true});
  if (!stream)
    return std::unexpected(fmt::format("não foi possível abrir a captura RAW: {}", stream.error()));
  if (auto started = (*stream)->play(); !started)
    return std::unexpected(
        fmt::format("não foi possível abrir a captura RAW: {}", started.error()));
  log::info(kRawLogTarget, "[audio:{}] captura RAW (sem processamento do PulseAudio): {} Hz, {} ch",
            tag, format.rate, format.channels);
  MicCapture capture;
  capture.stream = std::move(*stream);
  capture.raw = true;
  capture.description = "Float 32-bit (PulseAudio RAW)";
  capture.rate = format.rate;
  capture.channels = format.channels;
  return capture;
}

}  // namespace

std::expected<std::string, std::string> audio_device_id(const platform::AudioDevice& device) {
  auto id = device.id();
  if (!id) return std::unexpected(fmt::format("id do dispositivo: {}", id.error()));
  return id;
}

std::expected<RawFormat, std::string> probe_raw_mode(const platform::AudioDevice& device) {
  auto config = device.raw_input_config();
  if (!config) return std::unexpected(config.error());
  if (config->sample_rate == 0 || config->channels == 0)
    return std::unexpected(std::string("formato de captura sem taxa ou canais"));
  return RawFormat{config->sample_rate, config->channels};
}

std::expected<MicCapture, std::string> open_mic_capture(const platform::AudioDevicePtr& device,
                                                        std::string_view tag, CaptureCtx ctx,
                                                        CaptureFlagsPtr flags,
                                                        EchoRefRingPtr echoRef,
                                                        const ProcessingFactory& factory) {
  if (!device)
    return std::unexpected(std::string("sem configuração de captura padrão: sem dispositivo"));
  if (flags && flags->raw.load(std::memory_order_relaxed)) {
    auto id = audio_device_id(*device);
    std::expected<RawFormat, std::string> raw =
        id ? probe_raw_mode(*device) : std::unexpected(id.error());
    if (raw)
      return open_raw(device, tag, std::move(ctx), std::move(flags), std::move(echoRef), factory,
                      *raw);
    log::warn(kLogTarget, "[audio:{}] modo RAW indisponível, usando o normal: {}", tag,
              raw.error());
  }

  auto config = device->default_input_config();
  if (!config)
    return std::unexpected(fmt::format("sem configuração de captura padrão: {}", config.error()));
  config->name = stream_label(tag);
  auto sender = spawn_capture_dsp(
      std::string(tag), capture_processor_new(config->sample_rate, std::move(ctx), std::move(flags),
                                              std::move(echoRef), factory));
  if (!sender) return std::unexpected(sender.error());
  // Past this point dropping `sender` on a failure ends the processing thread.
  if (config->format != SampleFormat::I16 && config->format != SampleFormat::F32) {
    return std::unexpected(fmt::format("formato de amostra não suportado na captura: {}",
                                       platform::sample_format_name(config->format)));
  }
  auto stream = device->build_input_stream(*config, capture_callback(std::move(*sender), *config),
                                           stream_error_handler(std::string(tag), nullptr), {});
  if (!stream)
    return std::unexpected(fmt::format("não foi possível abrir a captura: {}", stream.error()));
  if (auto started = (*stream)->play(); !started)
    return std::unexpected(fmt::format("não foi possível iniciar a captura: {}", started.error()));
  MicCapture capture;
  capture.stream = std::move(*stream);
  capture.description = std::string(platform::sample_format_name(config->format));
  capture.rate = config->sample_rate;
  capture.channels = config->channels;
  return capture;
}

}  // namespace tolvera
