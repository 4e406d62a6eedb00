#include "engine/supervisor/audio_supervisor.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "platform/log.hpp"
#include "base/text.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kTarget = "tolvera_translate_lib::audio::supervisor";
constexpr std::chrono::milliseconds kPhonesRetryPause{400};
constexpr std::chrono::seconds kProbeLength{1};
constexpr uint32_t kStallPasses = 3;
constexpr uint32_t kZerosNeverHeard = 4;
constexpr uint32_t kZerosHeard = 40;

class NoCallCapture final : public CallCaptureOpener {
 public:
  std::expected<OpenedCallCapture, std::string> open(const CallCaptureRequest&) override {
    return std::unexpected(std::string("sem captura da chamada"));
  }
};

}  // namespace

std::shared_ptr<CallCaptureOpener> no_call_capture_opener() {
  return std::make_shared<NoCallCapture>();
}

std::optional<uint32_t> parse_process_source(std::string_view source) {
  constexpr std::string_view kPrefix = "process:";
  if (!source.starts_with(kPrefix)) return std::nullopt;
  source.remove_prefix(kPrefix.size());
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(source.data(), source.data() + source.size(), pid);
  if (ec != std::errc() || end != source.data() + source.size() || source.empty())
    return std::nullopt;
  return pid;
}

std::string desired_call_source(std::string_view callCaptureSetting, uint32_t callAppPid,
                                bool processCaptureSupported, bool processCaptureAllowed,
                                bool autoAllowed, uint32_t endedPid) {
  if (auto setting = trim(callCaptureSetting); !setting.empty()) return std::string(setting);
  if (processCaptureSupported && processCaptureAllowed && autoAllowed && callAppPid != 0 &&
      callAppPid != endedPid)
    return fmt::format("process:{}", callAppPid);
  return {};
}

AudioWiring::AudioWiring(AudioThreadCtx ctx, SupervisorEnv env)
    : ctx_(std::move(ctx)), env_(std::move(env)), settings_(ctx_.settings) {
  if (!env_.callOpener) env_.callOpener = no_call_capture_opener();
  if (!ctx_.callSwitches) ctx_.callSwitches = std::make_shared<CallSwitches>();
}

AudioWiring::~AudioWiring() {
  close_all();
}

void AudioWiring::close_all() {
  // The call capture first: it may read the headphones' loopback.
  call_.reset();
  mic_.reset();
  cable_.reset();
  phones_.reset();
}

void AudioWiring::log(std::string line) {
  (void)ctx_.events.send(EngineEvent{EngineEvent::Log{std::move(line)}});
}

void AudioWiring::alert(std::optional<std::string> text) {
  (void)ctx_.events.send(EngineEvent{EngineEvent::Alert{std::move(text)}});
}

void AudioWiring::publish() {
  std::vector<std::string> wiring;
  std::vector<std::string> warnings;
  if (mic_)
    wiring.push_back(fmt::format("microfone: \"{}\" ({} Hz, {} ch, {})", micName_, mic_->rate,
                                 mic_->channels, mic_->description));
  if (cable_) wiring.push_back(fmt::format("voz traduzida: \"{}\"", cableOutName_));
  if (phones_) wiring.push_back(fmt::format("fones: \"{}\"", phonesName_));
  if (call_) wiring.push_back(fmt::format("chamada: {}", callLabel_));
  if (phonesWarning_) warnings.push_back(*phonesWarning_);
  if (ctx_.status) {
    ctx_.status->wiring.set(std::move(wiring));
    ctx_.status->warnings.set(std::move(warnings));
    ctx_.status->micInUse.set(mic_ ? micName_ : std::string());
    ctx_.status->phonesInUse.set(phones_ ? phonesName_ : std::string());
    ctx_.status->cableInUse.set(cable_ ? cableOutName_ : std::string());
  }
  (void)ctx_.events.send(EngineEvent{EngineEvent::StateChanged{}});
}

bool AudioWiring::phones_needed(const Settings& settings) const {
  return ctx_.callHandle.has_value() || settings.monitor.enabled || settings.translateOut ||
         ctx_.roomTracks != nullptr;
}

std::string AudioWiring::raw_default_output() {
  auto device = env_.audio.host.default_device(AudioDirection::Output);
  return device ? audio_device_name(env_.audio.memory, device) : std::string();
}

std::expected<float, std::string> AudioWiring::probe(const platform::AudioDevicePtr& device) {
  if (env_.probe) return env_.probe(device);
  return open_level_probe(device, kProbeLength, env_.clock);
}

// ---- Openers ----

std::expected<void, std::string> AudioWiring::open_mic() {
  if (!ctx_.micHandle) return std::unexpected(std::string("sem microfone"));
  mic_.reset();
  auto pick = follow_default_device(env_.audio, AudioDirection::Input, true);
  if (!pick) return std::unexpected(fmt::format("microfone: {}", pick.error()));
  std::string name = audio_device_name(env_.audio.memory, pick->device);
  if (pick->replacedVirtual)
    log(fmt::format(
        "o microfone padrão do sistema é um cabo virtual (\"{}\"); usando o microfone real \"{}\"",
        *pick->replacedVirtual, name));
  if (name != watchedMicName_) {
    watchedMicName_ = name;
    digitalSilenceReopenDone_ = false;
  }
  digitalSilenceCount_ = 0;
  heardAudio_ = false;
  const CaptureHandle& handle = *ctx_.micHandle;
  rawAtOpen_ = handle.flags && handle.flags->raw.load();
  CaptureCtx capture =
      capture_ctx_new(handle.frames, handle.flags, handle.meters, handle.gateQueue, env_.clock);
  auto opened = open_mic_capture(pick->device, "mic", std::move(capture), handle.flags,
                                 ctx_.phones.echoRef, env_.processing);
  if (!opened) return std::unexpected(fmt::format("microfone \"{}\": {}", name, opened.error()));
  micName_ = std::move(name);
  mic_ = std::move(*opened);
  return {};
}

std::expected<void, std::string> AudioWiring::open_cable() {
  cable_.reset();
  auto device = find_cable_output_device(env_.audio);
  if (!device) return std::unexpected(fmt::format("cabo virtual: {}", device.error()));
  std::string name = audio_device_name(env_.audio.memory, *device);
  auto stream = open_output_stream(*device, "cable", {PlayerSource{ctx_.outQueue, ctx_.outGains}},
                                   nullptr, nullptr);
  if (!stream) return std::unexpected(fmt::format("cabo \"{}\": {}", name, stream.error()));
  cableOutName_ = std::move(name);
  cable_ = std::move(*stream);
  return {};
}

std::expected<OutputStream, std::string> AudioWiring::open_phones_on(
    const platform::AudioDevicePtr& device, const std::string& name) {
  PhonesRun run = ctx_.phones;
  run.phonesQueue = passthroughQueue_;
  if (!run.phonesGains) run.phonesGains = output_gains_new(true, 1.0f, 1.0f);
  return open_phones_output(run, device, name);
}

std::expected<void, std::string> AudioWiring::open_phones() {
  phones_.reset();
  phonesWarning_.reset();
  auto pick = follow_default_device(env_.audio, AudioDirection::Output, true);
  if (!pick) return std::unexpected(fmt::format("fones: {}", pick.error()));
  std::string name = audio_device_name(env_.audio.memory, pick->device);
  if (pick->replacedVirtual)
    log(fmt::format(
        "a saída padrão do sistema é um cabo virtual (\"{}\"); os fones tocam em \"{}\"",
        *pick->replacedVirtual, name));
  auto first = open_phones_on(pick->device, name);
  if (first) {
    phonesName_ = std::move(name);
    phones_ = std::move(*first);
    return {};
  }
  const std::string error = first.error();
  const bool fresh = error != lastPhonesError_;
  if (fresh) log(fmt::format("{}; tentando de novo", error));
  env_.clock.sleep_for(kPhonesRetryPause);
  if (auto again = follow_default_device(env_.audio, AudioDirection::Output, true)) {
    std::string againName = audio_device_name(env_.audio.memory, again->device);
    if (auto second = open_phones_on(again->device, againName)) {
      log(fmt::format("fones abertos na segunda tentativa: \"{}\"", againName));
      phonesName_ = std::move(againName);
      phones_ = std::move(*second);
      return {};
    }
  }
  auto listed = output_candidates(env_.audio, nullptr);
  OutputCandidates candidates =
      listed ? std::move(*listed) : OutputCandidates{&env_.audio.memory, {}, 0, nullptr};
  while (auto candidate = next_real_output_device(candidates, trim(name))) {
    auto stream = open_phones_on(candidate->device, candidate->name);
    if (!stream) {
      if (fresh) log(stream.error());
      continue;
    }
    log(fmt::format("{}; a voz da reunião toca em \"{}\" até os fones voltarem", error,
                    candidate->name));
    phonesWarning_ =
        fmt::format("os fones \"{}\" não abriram; a voz da reunião está tocando em \"{}\"", name,
                    candidate->name);
    phonesName_ = candidate->name;
    phones_ = std::move(*stream);
    return {};
  }
  return std::unexpected(error);
}

std::expected<void, std::string> AudioWiring::open_call_capture() {
  call_.reset();
  if (passthroughQueue_) playback_queue_clear(*passthroughQueue_);
  if (ctx_.inAppPlayback) ctx_.inAppPlayback->store(false);
  const uint32_t pid = ctx_.callAppPid ? ctx_.callAppPid->load() : 0;
  CallCaptureRequest request{
      .source = desired_call_source(
          settings_.callCapture, pid, env_.processes.windows_build_number() >= 19041,
          ctx_.callSwitches->processCaptureAllowed.load(), ctx_.autoCallSource, endedPid_),
      .phonesName = phonesName_,
      .cancelOwnVoice = ctx_.callSwitches->ownVoiceCancel.load(),
      .passthrough = passthroughQueue_,
      .handle = ctx_.callHandle,
      .diagnostics = ctx_.status,
  };
  auto opened = env_.callOpener->open(request);
  if (!opened) return std::unexpected(opened.error());
  call_ = std::move(opened->capture);
  callLabel_ = std::move(opened->label);
  callSource_ = std::move(opened->source);
  callCancelAtOpen_ = opened->cancelAtOpen;
  return {};
}

// ---- Start ----

SupervisorReply AudioWiring::start() {
  passthroughQueue_ = playback_queue_new();
  std::tie(lastInName_, lastOutName_) = current_device_names(env_.audio);
  lastRawOutName_ = raw_default_output();

  if (ctx_.micHandle) {
    if (auto r = open_mic(); !r) return r;
    if (auto r = open_cable(); !r) return r;
  }
  if (phones_needed(settings_)) {
    if (auto r = open_phones(); !r) {
      log(fmt::format("fones indisponíveis, tentando de novo: {}", r.error()));
      lastPhonesError_ = r.error();
      phonesWarning_ = fmt::format(
          "os fones não abriram ({}); a voz da reunião não toca até eles voltarem", r.error());
    }
  }
  if (ctx_.callHandle) {
    if (auto r = open_call_capture(); !r) {
      if (!ctx_.callCaptureOptional) return r;
      log(fmt::format("detector de fala da videochamada desligado: {}", r.error()));
    }
  }
  publish();
  return {};
}

// ---- The pass ----

void AudioWiring::pass() {
  auto [in, out] = current_device_names(env_.audio);
  const std::string rawOut = raw_default_output();
  if (ctx_.currentSettings) settings_ = ctx_.currentSettings();
  bool changed = false;

  // Microphone following.
  const bool inChanged = in != lastInName_;
  if (inChanged) {
    log(fmt::format("microfone do sistema: \"{}\" -> \"{}\"", lastInName_, in));
    lastInName_ = in;
    changed = true;
  }
  if (ctx_.micHandle && !in.empty() && (inChanged || !mic_)) {
    changed = true;
    if (auto r = open_mic()) {
      log(fmt::format("microfone trocado para \"{}\"", micName_));
      scanDone_ = false;
      if (ctx_.status) ctx_.status->alert.set(std::nullopt);
      alert(std::nullopt);
    } else {
      log(fmt::format("não foi possível seguir o microfone padrão: {}", r.error()));
    }
  }

  // Headphones following.
  const bool outChanged = out != lastOutName_;
  if (outChanged) {
    log(fmt::format("saída do sistema (fones): \"{}\" -> \"{}\"", lastOutName_, out));
    lastOutName_ = out;
    changed = true;
  }
  const bool lost = phones_ && phones_->lost && phones_->lost->load();
  if (lost) log(fmt::format("os fones \"{}\" sumiram; abrindo de novo", phonesName_));
  if (phones_needed(settings_) && !out.empty() && (outChanged || !phones_ || lost)) {
    changed = true;
    auto r = open_phones();
    if (!r) {
      if (r.error() != lastPhonesError_)
        log(fmt::format("não foi possível seguir a saída padrão (fones): {}", r.error()));
      phonesWarning_ = fmt::format(
          "os fones não abriram ({}); a voz da reunião não toca até eles voltarem", r.error());
      lastPhonesError_ = r.error();
    } else {
      log(fmt::format("fones trocados para \"{}\"", phonesName_));
      lastPhonesError_.clear();
    }
    if (ctx_.callHandle && !(!outChanged && !r) && is_blank(settings_.callCapture)) {
      if (auto c = open_call_capture())
        log(fmt::format("captura da chamada agora: {}", callLabel_));
      else
        log(fmt::format("não foi possível reabrir a captura da chamada: {}", c.error()));
    }
  }

  // Cable following.
  const bool rawChanged = rawOut != lastRawOutName_;
  lastRawOutName_ = rawOut;
  if (ctx_.micHandle && is_blank(settings_.cableDevice) && (rawChanged || !cable_) &&
      !rawOut.empty()) {
    if (auto r = open_cable())
      log(fmt::format("saída da voz traduzida trocada para \"{}\"", cableOutName_));
    else
      log(fmt::format("não foi possível seguir a saída padrão (cabo): {}", r.error()));
    changed = true;
  }

  // Call-capture switching.
  const bool cancelChanged = call_ && call_->kind() == CallCaptureKind::OutputLoopback &&
                             callSource_.empty() &&
                             ctx_.callSwitches->ownVoiceCancel.load() != callCancelAtOpen_;
  bool switched = false;
  if (ctx_.callHandle && ctx_.autoCallSource && is_blank(settings_.callCapture)) {
    const uint32_t pid = ctx_.callAppPid ? ctx_.callAppPid->load() : 0;
    const std::string wanted = desired_call_source(
        settings_.callCapture, pid, env_.processes.windows_build_number() >= 19041,
        ctx_.callSwitches->processCaptureAllowed.load(), ctx_.autoCallSource, endedPid_);
    if (wanted != callSource_ || cancelChanged) {
      if (auto c = open_call_capture())
        log(fmt::format("captura da chamada agora: {}", callLabel_));
      else
        log(fmt::format("não foi possível trocar a captura da chamada: {}", c.error()));
      publish();
      switched = true;
    }
  }
  if (!switched && changed) publish();

  // Ended per-process capture.
  if (call_ && call_->kind() == CallCaptureKind::Process && call_->ended()) {
    const uint32_t pid = parse_process_source(callSource_).value_or(0);
    log(fmt::format(
        "a captura por processo parou (processo {}: o programa fechou?); voltando ao som dos fones",
        pid));
    endedPid_ = pid;
    if (pid != 0 && ctx_.callAppPid && ctx_.callAppPid->load() == pid &&
        !env_.processes.running(pid))
      ctx_.callAppPid->store(0);
    if (auto c = open_call_capture())
      log(fmt::format("captura da chamada agora: {}", callLabel_));
    else
      log(fmt::format("não foi possível reabrir a captura da chamada: {}", c.error()));
    publish();
  }

  if (!ctx_.micHandle) return;
  const CaptureHandle& handle = *ctx_.micHandle;

  if (mic_ && handle.meters) {
    // Stalled microphone: not a single new sample for three passes.
    const uint64_t total = handle.meters->totalSamples.load();
    if (total != stallValue_) {
      stallValue_ = total;
      stallCount_ = 0;
    } else if (++stallCount_ >= kStallPasses) {
      stallCount_ = 0;
      log(fmt::format("o microfone \"{}\" parou de mandar áudio; abrindo de novo", micName_));
      mic_.reset();
      if (auto r = open_mic())
        log(fmt::format("microfone reaberto: \"{}\"", micName_));
      else
        log(fmt::format("microfone indisponível ({}); tentando de novo quando ele voltar",
                        r.error()));
      publish();
    }
  }

  if (mic_ && handle.flags && handle.flags->raw.load() != rawAtOpen_) {
    mic_.reset();
    if (auto r = open_mic())
      log(fmt::format("microfone \"{}\" reaberto: {} Hz, {} ch, {}", micName_, mic_->rate,
                      mic_->channels, mic_->description));
    else
      log(fmt::format("microfone indisponível ao trocar o modo direto: {}", r.error()));
    publish();
  }

  if (mic_ && handle.meters) {
    // Digital silence: samples arrive but every one is zero.
    const uint64_t total = handle.meters->totalSamples.load();
    const uint64_t nonSilent = handle.meters->nonSilentSamples.load();
    const uint64_t prevTotal = std::exchange(lastTotal_, total);
    const uint64_t prevNonSilent = std::exchange(lastNonSilent_, nonSilent);
    if (nonSilent != prevNonSilent) {
      digitalSilenceCount_ = 0;
      heardAudio_ = true;
      if (std::exchange(reopenedForDigitalSilence_, false)) publish();
    } else if (total != prevTotal) {
      ++digitalSilenceCount_;
      const uint32_t limit = heardAudio_ ? kZerosHeard : kZerosNeverHeard;
      if (digitalSilenceCount_ >= limit && !digitalSilenceReopenDone_) {
        digitalSilenceReopenDone_ = true;
        digitalSilenceCount_ = 0;
        log(fmt::format("o microfone \"{}\" só manda silêncio digital; abrindo de novo", micName_));
        mic_.reset();
        reopenedForDigitalSilence_ = true;
        if (auto r = open_mic())
          log(fmt::format("microfone reaberto: \"{}\"", micName_));
        else
          log(fmt::format("microfone indisponível ({})", r.error()));
        (void)ctx_.events.send(EngineEvent{EngineEvent::MicReopened{micName_}});
        publish();
      }
    }
  }

  silent_mic_scan();
}

void AudioWiring::silent_mic_scan() {
  const CaptureHandle& handle = *ctx_.micHandle;
  const bool silent = handle.meters && handle.meters->silent.load();
  if (silent && !scanDone_ && (!nextScanAt_ || env_.clock.now() >= *nextScanAt_)) {
    scanDone_ = true;
    log(fmt::format("microfone \"{}\" sem sinal; medindo as outras entradas...", micName_));
    std::vector<MicAlertCandidate> candidates;
    if (auto inputs = env_.audio.host.devices(AudioDirection::Input)) {
      for (const auto& device : *inputs) {
        std::string name = audio_device_name(env_.audio.memory, device);
        if (name == micName_ || is_virtual_device_name(name)) continue;
        auto level = probe(device);
        if (!level) {
          tolvera::log::warn(kTarget, "probe {}: {}", name, level.error());
          continue;
        }
        candidates.push_back({std::move(name), *level});
      }
    }
    const MicAlertCandidate* best = nullptr;
    for (const auto& c : candidates) {
      // NaN fails both comparisons; among equal levels the later one wins.
      if (!std::isfinite(c.level) || !(c.level >= kSuggestLevel)) continue;
      if (!best || c.level >= best->level) best = &c;
    }
    if (!best) {
      log(fmt::format("microfone \"{}\" sem sinal e nenhuma outra entrada com voz; nada a sugerir",
                      micName_));
      return;
    }
    std::string text = fmt::format(
        "microfone \"{}\" sem sinal; \"{}\" está com voz — escolha-o como microfone no som do "
        "sistema",
        micName_, best->name);
    log(text);
    std::string suggested = best->name;
    if (ctx_.status)
      ctx_.status->alert.set(MicAlert{.device = micName_,
                                      .suggested = std::move(suggested),
                                      .candidates = std::move(candidates),
                                      .message = text});
    alert(std::move(text));
    publish();
  } else if (!silent && scanDone_) {
    scanDone_ = false;
    nextScanAt_ = env_.clock.now() + kRescanPause;
    std::optional<MicAlert> previous;
    if (ctx_.status) {
      std::lock_guard lock(ctx_.status->alert.mutex);
      previous = std::exchange(ctx_.status->alert.value, std::nullopt);
    }
    if (previous) {
      alert(std::nullopt);
      publish();
    }
    log(fmt::format("microfone \"{}\" voltou a ter sinal", micName_));
  }
}

void audio_supervisor(AudioThreadCtx ctx, SupervisorEnv env, rt::StopReceiver control,
                      std::function<void(SupervisorReply)> reply) {
  AudioWiring wiring(std::move(ctx), std::move(env));
  auto started = wiring.start();
  const bool ok = started.has_value();
  // A failed start leaves nothing open behind the reply.
  if (!ok) wiring.close_all();
  reply(std::move(started));
  if (!ok) return;
  while (!control.wait_for(kSupervisorPass)) wiring.pass();
  wiring.close_all();
}

}  // namespace tolvera
