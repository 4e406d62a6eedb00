#include "engine/audio_standin.hpp"

#include "audio/devices.hpp"
#include "audio/mic_capture.hpp"
#include "audio/streams.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::engine";

void run_audio(platform::App& app, AudioControlReceiver control, AudioReplySender reply,
               AudioThreadCtx ctx) {
  AudioDevices audio = audio_devices(app);
  std::optional<MicCapture> mic;
  if (ctx.mic) {
    auto device =
        ctx.settings.micDevice.empty() ? [&]() -> std::expected<AudioDevicePtr, std::string> {
      auto pick = follow_default_device(audio, AudioDirection::Input, false);
      if (!pick) return std::unexpected(pick.error());
      return pick->device;
    }()
        : find_audio_device(audio, ctx.settings.micDevice, AudioDirection::Input);
    if (!device) {
      (void)reply.send(std::unexpected("sem microfone: " + device.error()));
      return;
    }
    CaptureCtx capture = capture_ctx_new(ctx.mic->frames, ctx.mic->flags, ctx.mic->meters,
                                         ctx.mic->gateQueue, app.services().clock());
    capture.guardQueues = ctx.mic->guardQueues;
    auto opened = open_mic_capture(*device, "mic", std::move(capture), ctx.mic->flags, ctx.echoRef);
    if (!opened) {
      (void)reply.send(std::unexpected("microfone: " + opened.error()));
      return;
    }
    mic = std::move(*opened);
  }
  std::optional<OutputStream> cable;
  if (auto device = find_cable_output_device(audio)) {
    auto opened = open_output_stream(*device, "cable", {PlayerSource{ctx.outQueue, ctx.cableGains}},
                                     nullptr, nullptr);
    if (opened)
      cable = std::move(*opened);
    else
      log::warn(kLogTarget, "[engine] cabo virtual: {}", opened.error());
  } else {
    log::warn(kLogTarget, "[engine] cabo virtual: {}", device.error());
  }
  ctx.mic.reset();  // the capture thread holds its own sender now
  (void)reply.send(AudioStartReply{});
  { AudioReplySender drop = std::move(reply); }
  while (control.recv()) {
  }
}

}  // namespace

AudioSupervisorStart interim_audio_supervisor(platform::App& app) {
  return [&app](AudioControlReceiver control, AudioReplySender reply, AudioThreadCtx ctx) {
    return spawn_named_thread(
        "vq-audio", [&app, control = std::make_shared<AudioControlReceiver>(std::move(control)),
                     reply = std::make_shared<AudioReplySender>(std::move(reply)),
                     ctx = std::make_shared<AudioThreadCtx>(std::move(ctx))]() mutable {
          run_audio(app, std::move(*control), std::move(*reply), std::move(*ctx));
        });
  };
}

}  // namespace tolvera
