// The calibration session, its capture thread "vq-calib" and the live status.
#include "shell/calib.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/mic_capture.hpp"
#include "audio/streams.hpp"
#include "base/rt/channel.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

using platform::SampleFormat;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::calib";
constexpr std::string_view kRawLogTarget = "tolvera_translate_lib::audio::streams::raw";
constexpr uint32_t kMeterBlocks = 6250;  // 125 s of 20 ms blocks
constexpr float kFreeLimitS = 125.0f;
constexpr float kTakeLimitS = 30.0f;

struct CaptureReply {
  uint32_t rate = 0;
  bool raw = false;
};
using ReplyResult = std::expected<CaptureReply, std::string>;

double seconds_between(platform::Clock::TimePoint from, platform::Clock::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

// Stops a session moved out of the slot: no lock is held here.
void end_session(std::optional<CalibSession> session) {
  if (!session) return;
  if (session->stop) session->stop->raise();
  if (session->captureThread && session->captureThread->joinable()) session->captureThread->join();
}

std::optional<CalibSession> take_session(CalibSlot& slot) {
  MutexLock lock(slot.mutex);
  std::optional<CalibSession> out;
  out.swap(slot.session);
  return out;
}

platform::InputCallback calib_data_callback(CalibCapturePtr capture,
                                            const platform::StreamConfig& c) {
  return mono_input_callback(c.channels, c.sample_rate,
                             [capture = std::move(capture)](std::span<const int16_t> mono) {
                               calib_capture_append(*capture, mono);
                             });
}

// A lost stream records nothing more: the status then tells the page so.
platform::StreamErrorCallback calib_stream_error(CalibCapturePtr capture) {
  return [capture = std::move(capture)](const platform::StreamError& error) {
    log::warn(kLogTarget, "[calib] {}", error.text);
    if (!stream_error_lost(error)) return;
    auto s = capture->state.lock();
    if (!s->failure) s->failure = error.text;
  };
}

using StreamPtr = std::unique_ptr<platform::AudioStream>;

// The capture without the sound server's filters, when the device offers it.
std::optional<StreamPtr> open_raw(const AudioDevicePtr& device, const CalibCapturePtr& capture) {
  auto id = audio_device_id(*device);
  auto format = id ? probe_raw_mode(*device) : std::unexpected(id.error());
  if (!format) {
    log::warn(kLogTarget, "[calib] modo RAW indisponível, usando o normal: {}", format.error());
    return std::nullopt;
  }
  calib_capture_set_rate(*capture, format->rate, true);
  const platform::StreamConfig config{format->rate, format->channels, SampleFormat::F32,
                                      stream_label("calib")};
  auto stream = device->build_input_stream(config, calib_data_callback(capture, config),
                                           calib_stream_error(capture), {.raw = true});
  std::expected<void, std::string> started =
      stream ? (*stream)->play() : std::unexpected(stream.error());
  if (!started) {
    log::warn(kLogTarget, "[calib] RAW falhou, usando o normal: {}",
              fmt::format("não foi possível abrir a captura RAW: {}", started.error()));
    return std::nullopt;
  }
  log::info(kRawLogTarget,
            "[audio:calib] captura RAW (sem processamento do PulseAudio): {} Hz, {} ch",
            format->rate, format->channels);
  return std::move(*stream);
}

std::expected<StreamPtr, std::string> open_normal(const AudioDevicePtr& device,
                                                  const CalibCapturePtr& capture) {
  auto config = device->default_input_config();
  if (!config)
    return std::unexpected(fmt::format("sem configuração de captura padrão: {}", config.error()));
  calib_capture_set_rate(*capture, config->sample_rate, false);
  if (config->format != SampleFormat::F32 && config->format != SampleFormat::I16)
    return std::unexpected(
        fmt::format("formato não suportado: {}", platform::sample_format_name(config->format)));
  config->name = stream_label("calib");
  auto stream = device->build_input_stream(*config, calib_data_callback(capture, *config),
                                           calib_stream_error(capture), {});
  if (!stream)
    return std::unexpected(fmt::format("não foi possível abrir o microfone: {}", stream.error()));
  if (auto started = (*stream)->play(); !started)
    return std::unexpected(
        fmt::format("não foi possível iniciar o microfone: {}", started.error()));
  return std::move(*stream);
}

// "vq-calib": opens the microphone, replies once, keeps the stream until the stop.
void calib_capture_thread(AudioDevicePtr device, rt::Sender<ReplyResult> reply,
                          rt::StopReceiver stop, CalibCapturePtr capture, bool want_raw) {
  std::optional<StreamPtr> stream;
  bool raw = false;
  if (want_raw) {
    stream = open_raw(device, capture);
    raw = stream.has_value();
  }
  if (!stream) {
    auto normal = open_normal(device, capture);
    if (!normal) {
      (void)reply.try_send(std::unexpected(std::move(normal.error())));
      return;
    }
    stream = std::move(*normal);
  }
  const uint32_t rate = capture->state.lock()->rate;
  (void)reply.try_send(CaptureReply{rate, raw});
  stop.wait();
  stream.reset();  // returns after the last callback
}

}  // namespace

CalibCapture::CalibCapture(platform::Clock& c, bool raw) : clock(c), startedAt(c.now()) {
  auto s = state.lock();
  s->rawMode = raw;
  // Placeholders until the capture thread knows the rate.
  s->takeMeter = voice_meter_new(48000);
  s->sessionMeter = voice_meter_new(48000);
}

CalibSlot::~CalibSlot() {
  end_session(take_session(*this));
}

// ---- Session ----

std::expected<CalibStartReply, std::string> calib_start_blocking(CalibSlot& slot,
                                                                 const CalibEnv& env, bool hold_mic,
                                                                 bool mic_raw) {
  const bool engine_running = env.hold(true, hold_mic);
  auto fail = [&](std::string text) -> std::expected<CalibStartReply, std::string> {
    if (engine_running) env.hold(false, false);
    return std::unexpected(std::move(text));
  };
  end_session(take_session(slot));

  auto pick = follow_default_device(env.audio, AudioDirection::Input, true);
  if (!pick) return fail(fmt::format("microfone: {}", pick.error()));
  AudioDevicePtr device = std::move(pick->device);
  const std::string device_name = audio_device_name(env.audio.memory, device);

  auto [stop_sender, stop_receiver] = rt::stop_signal_new();
  auto [reply_sender, reply_receiver] = rt::bounded_channel<ReplyResult>(1);
  auto capture = std::make_shared<CalibCapture>(env.clock, mic_raw);
  auto thread =
      spawn_named_thread("vq-calib", [device, reply = std::move(reply_sender),
                                      stop = std::move(stop_receiver), capture, mic_raw]() mutable {
        calib_capture_thread(std::move(device), std::move(reply), std::move(stop),
                             std::move(capture), mic_raw);
      });
  if (!thread) return fail(fmt::format("thread da calibração: {}", thread.error()));

  auto reply = reply_receiver.receive_for(env.replyTimeout);
  if (!reply) {
    // A thread that opens the microphone later sees the stop at once and ends.
    stop_sender.raise();
    thread->detach();
    return fail("o microfone não respondeu");
  }
  if (!*reply) {
    thread->join();
    return fail(std::move(reply->error()));
  }
  const CaptureReply opened = **reply;
  log::info(kLogTarget, "[calib] gravando \"{}\": {} Hz{}", device_name, opened.rate,
            opened.raw ? " (PulseAudio RAW)" : "");

  CalibSession session;
  session.deviceName = device_name;
  session.startedAt = env.clock.now();
  session.stop.emplace(std::move(stop_sender));
  session.capture = std::move(capture);
  session.captureThread.emplace(std::move(*thread));
  std::optional<CalibSession> overlapped;
  {
    MutexLock lock(slot.mutex);
    overlapped.swap(slot.session);
    slot.session.emplace(std::move(session));
  }
  end_session(std::move(overlapped));
  return CalibStartReply{device_name, opened.raw, engine_running};
}

void calib_cancel_blocking(CalibSlot& slot, const CalibEnv& env) {
  end_session(take_session(slot));
  env.hold(false, false);
}

std::expected<CalibStatus, std::string> calib_status(CalibSlot& slot, platform::Clock& clock) {
  CalibStatus status;
  VoiceMeter meter;
  {
    MutexLock lock(slot.mutex);
    if (!slot.session) return std::unexpected(std::string("not_started"));
    const CalibSession& session = *slot.session;
    auto s = session.capture->state.lock();
    status.elapsedS = s->rate != 0
                          ? static_cast<float>(s->recorded.size()) / static_cast<float>(s->rate)
                          : static_cast<float>(seconds_between(session.startedAt, clock.now()));
    status.recording =
        !session.durationS && !s->failure && (s->readingMode || status.elapsedS < kFreeLimitS);
    status.levelDb = s->liveWindow.lastRmsDb;
    status.peakDb = s->liveWindow.lastPeakDb;
    status.clip = s->liveWindow.lastClip;
    status.voice = voice_meter_voice_now(s->sessionMeter);
    // Rated outside the lock so the poll never holds up the capture callback.
    meter.history = s->sessionMeter.history;
    meter.hasDetector = s->sessionMeter.hasDetector;
    meter.raw = s->sessionMeter.raw;
  }
  status.level = std::min(std::pow(10.0f, status.peakDb / 20.0f) * 2.2f, 1.0f);
  status.reading = measure_take(meter);
  return status;
}

void calib_capture_set_rate(CalibCapture& capture, uint32_t rate, bool raw) {
  auto new_meter = [&] {
    VoiceMeter m = voice_meter_new(rate);
    m.history.set_limit(kMeterBlocks);
    m.raw = raw;
    return m;
  };
  VoiceMeter take = new_meter();
  VoiceMeter session = new_meter();
  auto s = capture.state.lock();
  s->rate = rate;
  s->rawMode = raw;
  s->takeMeter = std::move(take);
  s->sessionMeter = std::move(session);
  // Room for the whole free-mode recording and the block that crosses its end, so the
  // capture callback never grows it.
  s->recorded.reserve(static_cast<size_t>(static_cast<float>(rate) * (kFreeLimitS + 1.0f)));
  s->blockLevels.reserve(static_cast<size_t>(kFreeLimitS * 10.0f) + 20);
}

void calib_capture_append(CalibCapture& capture, std::span<const int16_t> block) {
  const double t = seconds_between(capture.startedAt, capture.clock.now());
  auto s = capture.state.lock();
  voice_meter_push(s->sessionMeter, block);
  (void)level_window_push(s->liveWindow, block, t);
  float limit = kFreeLimitS;
  if (s->readingMode) {
    if (s->takeState == 0) return;
    limit = kTakeLimitS;
  }
  if (!(static_cast<float>(s->rate) * limit > static_cast<float>(s->recorded.size()))) return;
  s->recorded.insert(s->recorded.end(), block.begin(), block.end());
  voice_meter_push(s->takeMeter, block);
  if (auto closed = level_window_push(s->takeWindow, block, t))
    s->blockLevels.push_back(closed->clip ? 1.0f : closed->rmsDb);
}

}  // namespace tolvera
