#include "engine/supervisor/call_capture.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/text.hpp"

namespace tolvera {

namespace {

constexpr std::string_view kUnit = "\x1f";
constexpr std::string_view kProcessPrefix = "process:";
constexpr std::string_view kLoopbackPrefix = "loopback:";

std::string details(const OpenEndpoint& e) {
  return fmt::format("{} Hz, {} ch, {}", e.rate, e.channels, e.description);
}

LoopbackEnv loopback_env(const CallCaptureState& state) {
  return {&state.audio.host, &state.sessions, &state.clock,
          state.duck,        state.ownPid,    state.processes};
}

bool automatic_process_possible(const CallCaptureState& s) {
  // The automatic target is our own process in exclude mode: everything but us.
  return s.permissions && s.permissions->processCaptureAllowed.load() &&
         s.sessions.process_loopback_supported(platform::ProcessLoopbackMode::ExcludeTree);
}

}  // namespace

std::optional<CaptureHandle> clone_capture_handle(const std::optional<CaptureHandle>& handle) {
  return handle;  // every member is a shared handle or a list of them
}

CaptureCtx call_capture_ctx(const CaptureHandle& handle, platform::Clock& clock) {
  return capture_ctx_new(handle.frames, handle.flags, handle.meters, nullptr, clock);
}

CaptureCtx call_capture_ctx_guarded(const CaptureHandle& handle, platform::Clock& clock) {
  CaptureCtx ctx =
      capture_ctx_new(handle.frames, handle.flags, handle.meters, handle.gateQueue, clock);
  ctx.guardQueues = handle.guardQueues;
  return ctx;
}

std::optional<uint32_t> parse_process_target(std::string_view target) {
  if (!target.starts_with(kProcessPrefix)) return std::nullopt;
  std::string_view rest = trim(target.substr(kProcessPrefix.size()));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || end != rest.data() + rest.size() || pid == 0) return std::nullopt;
  return pid;
}

std::string effective_call_target(const CallCaptureState& s) {
  const std::string_view setting = trim(s.callCapture);
  if (!setting.empty()) return std::string(setting);
  const uint32_t target = s.processCaptureTarget ? s.processCaptureTarget->load() : 0;
  if (s.lowerOriginal && automatic_process_possible(s) && target != 0 && target != s.failedPid) {
    return fmt::format("{}{}", kProcessPrefix, target);
  }
  return {};
}

std::string_view process_capture_skip_reason(const CallCaptureState& s) {
  if (!s.permissions || !s.permissions->processCaptureAllowed.load())
    return "desligada no backoffice";
  if (!s.sessions.process_loopback_supported(platform::ProcessLoopbackMode::ExcludeTree)) {
    return "o PulseAudio não captura tudo menos um programa";
  }
  if (!s.processCaptureTarget || s.processCaptureTarget->load() == 0) {
    return "programa da chamada não encontrado";
  }
  return "a captura desse programa já falhou nesta chamada";
}

void record_call_capture_mode(RunDiagnostics& diagnostics, std::string label) {
  diagnostics.callCaptureModes.with(
      [&](std::vector<std::string>& modes) { modes.push_back(std::move(label)); });
}

void send_audio_log(const CallCaptureState& s, std::string text) {
  if (s.events) (void)s.events->send(EngineEvent{EngineEvent::Log{std::move(text)}});
}

std::expected<void, std::string> select_call_capture(CallCaptureState& s) {
  auto handle = clone_capture_handle(s.callHandle);
  if (!handle) return std::unexpected(std::string("sem captura da chamada"));
  s.slot = std::monostate{};

  std::string target = effective_call_target(s);
  s.appliedTarget = target;
  const bool settingEmpty = trim(s.callCapture).empty();
  if (s.speakerQueue) playback_queue_clear(*s.speakerQueue);
  if (s.callPath) s.callPath->store(false);

  if (ascii_lower(target) == "tolvera:speaker") {
    return std::unexpected(
        fmt::format("captura da chamada ({}): {}", "Tolvera Speaker",
                    "driver Tolvera Audio não compilado (feature tolvera-driver)"));
  }

  if (auto pid = parse_process_target(target)) {
    auto started = spawn_call_loopback(loopback_env(s), {ProcessTarget{*pid}, std::nullopt},
                                       call_capture_ctx(*handle, s.clock));
    if (started) {
      send_audio_log(s, fmt::format("captura da chamada: todo o som do computador menos o do "
                                    "Tolvera: {}",
                                    started->description()));
      s.callDescription = started->description();
      s.slot = CallProcessSlot{std::move(*started), *pid};
      if (s.diagnostics) record_call_capture_mode(*s.diagnostics, "processo");
      return {};
    }
    send_audio_log(s, fmt::format("captura por processo indisponível ({}); usando o som dos fones",
                                  started.error()));
    s.failedPid = *pid;
    target.clear();
    s.appliedTarget.clear();
  } else if (settingEmpty && s.lowerOriginal && target.empty() && s.explainAutomaticSkip) {
    send_audio_log(s, fmt::format("captura da chamada pelo som dos fones (sem captura por "
                                  "processo: {})",
                                  process_capture_skip_reason(s)));
  }

  if (!target.empty() && !target.starts_with(kLoopbackPrefix)) {
    auto device = find_audio_device(s.audio, target, AudioDirection::Input);
    if (!device) return std::unexpected(fmt::format("captura da chamada: {}", device.error()));
    const std::string name = audio_device_name(s.audio.memory, *device);
    auto capture = open_mic_capture(*device, "call", call_capture_ctx_guarded(*handle, s.clock),
                                    nullptr, nullptr);
    if (!capture) return std::unexpected(fmt::format("captura \"{}\": {}", name, capture.error()));
    s.callDescription = fmt::format("{} ({} Hz, {} ch, {})", name, capture->rate, capture->channels,
                                    capture->description);
    s.slot = CallDeviceSlot{std::move(*capture)};
    if (s.diagnostics) record_call_capture_mode(*s.diagnostics, "dispositivo");
    return {};
  }

  const std::string defaultName = s.phonesNote && !s.systemOutput.empty()
                                      ? s.systemOutput
                                      : (s.phones ? s.phones->name : std::string());
  std::string name;
  if (target.starts_with(kLoopbackPrefix)) {
    name = target.substr(kLoopbackPrefix.size());
    s.cancelling = false;
  } else {
    name = defaultName;
    s.cancelling = s.permissions && s.permissions->loopbackCancelAllowed.load() && s.lowerOriginal;
  }
  std::expected<CallLoopbackHandle, std::string> started;
  if (s.cancelling && s.diagnostics) {
    started =
        start_call_loopback_cancelled(loopback_env(s), name, s.diagnostics->loopRef,
                                      s.diagnostics->loopStats, call_capture_ctx(*handle, s.clock));
  } else {
    s.cancelling = false;
    started = spawn_call_loopback(loopback_env(s), {DeviceTarget{name}, std::nullopt},
                                  call_capture_ctx_guarded(*handle, s.clock));
  }
  if (!started) return std::unexpected(fmt::format("captura da chamada: {}", started.error()));
  s.callDescription = started->description();
  s.slot = CallLoopbackSlot{std::move(*started)};
  if (s.diagnostics) {
    record_call_capture_mode(*s.diagnostics, s.cancelling ? "loopback+cancelamento" : "loopback");
  }
  return {};
}

void publish_wiring(CallCaptureState& s) {
  WiringFacts facts{.callCapture = s.callCapture,
                    .hasMicHandle = s.hasMicHandle,
                    .mic = s.mic,
                    .micSilent = s.micSilent,
                    .cable = s.cable,
                    .phones = s.phones,
                    .systemInput = s.systemInput,
                    .systemOutput = s.systemOutput,
                    .phonesNote = s.phonesNote,
                    .call = std::nullopt,
                    .callIsLoopback = std::holds_alternative<CallLoopbackSlot>(s.slot)};
  if (!std::holds_alternative<std::monostate>(s.slot)) facts.call = s.callDescription;
  publish_wiring(facts, s.diagnostics.get(), s.events ? &*s.events : nullptr);
}

void publish_wiring(const WiringFacts& s, RunDiagnostics* diagnostics,
                    const EngineEventSender* events) {
  std::vector<std::string> warnings;
  std::vector<std::string> wiring;
  if (s.mic) {
    if (is_virtual_device_name(s.mic->name)) {
      warnings.push_back(fmt::format(
          "o microfone do PulseAudio é um cabo virtual ({}) e não há outro; escolha seu microfone "
          "real no som do PulseAudio",
          s.mic->name));
    }
    wiring.push_back(fmt::format("wire.mic{}{} ({}){}wire.followsDefault", kUnit, s.mic->name,
                                 details(*s.mic), kUnit));
  }
  if (s.cable) {
    if (!is_virtual_device_name(s.cable->name)) {
      warnings.push_back(fmt::format(
          "a saída da voz traduzida não parece um cabo virtual ({}); modo demo?", s.cable->name));
    }
    wiring.push_back(fmt::format("wire.cable{}{} ({})", kUnit, s.cable->name, details(*s.cable)));
  }
  if (s.call) {
    const bool followsPhones = s.callIsLoopback && trim(s.callCapture).empty();
    wiring.push_back(fmt::format("wire.call{}{}{}", kUnit, *s.call,
                                 followsPhones ? fmt::format("{}wire.followsPhones", kUnit) : ""));
  }
  if (s.phones) {
    if (is_virtual_device_name(s.phones->name)) {
      warnings.push_back(fmt::format(
          "a saída do PulseAudio é um cabo virtual ({}) e não há outra; escolha seus fones no som "
          "do PulseAudio",
          s.phones->name));
    }
    wiring.push_back(fmt::format("wire.phones{}{} ({}){}wire.followsDefault", kUnit, s.phones->name,
                                 details(*s.phones), kUnit));
  }
  if (s.phonesNote) warnings.push_back(*s.phonesNote);
  if (diagnostics) {
    RunDiagnostics& d = *diagnostics;
    if (auto alert = d.alert.get()) warnings.push_back(alert->message);
    d.warnings.set(std::move(warnings));
    d.wiring.set(std::move(wiring));
    d.defaultInput.set(s.systemInput);
    d.defaultOutput.set(s.systemOutput);
    d.micInUse.set(s.mic ? s.mic->name : std::string());
    std::optional<MicIssue> issue;
    if (s.hasMicHandle && !s.mic) issue = MicIssue{"unavailable", "", ""};
    if (s.hasMicHandle && s.mic && s.micSilent) issue = MicIssue{"silent", s.mic->name, ""};
    d.micIssue.set(std::move(issue));
    d.phonesInUse.set(s.phones ? s.phones->name : std::string());
    d.cableInUse.set(s.cable ? s.cable->name : std::string());
  }
  if (events) (void)events->send(EngineEvent{EngineEvent::StateChanged{}});
}

std::vector<NamedDevice> list_named_inputs(const AudioDevices& audio) {
  std::vector<NamedDevice> out;
  auto inputs = audio.host.devices(AudioDirection::Input);
  if (!inputs) return out;
  out.reserve(inputs->size());
  for (const auto& device : *inputs)
    out.push_back({audio_device_name(audio.memory, device), device});
  return out;
}

}  // namespace tolvera
