#include "engine/supervisor/audio_supervisor.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "audio/virtual_cable.hpp"
#include "base/text.hpp"
#include "engine/supervisor/call_capture.hpp"

namespace tolvera {
namespace {

constexpr std::chrono::milliseconds kPhonesRetryPause{400};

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
    : ctx_(std::move(ctx)),
      env_(std::move(env)),
      settings_(ctx_.settings),
      micFollow_({
          .desired = [this] { return systemIn_; },
          .needed = [this](const std::string& in) { return ctx_.micHandle && !in.empty(); },
          .isOpen = [this] { return mic_.has_value(); },
          .open = [this] { return open_mic_device(); },
          .broken = {},  // the health watch and the direct mode reopen it
          .renamed =
              [this](const std::string& from, const std::string& to) {
                log(fmt::format("microfone do sistema: \"{}\" -> \"{}\"", from, to));
              },
      }),
      phonesFollow_({
          .desired = [this] { return systemOut_; },
          .needed =
              [this](const std::string& out) { return phones_needed(settings_) && !out.empty(); },
          .isOpen = [this] { return phones_.has_value(); },
          .open = [this] { return open_phones_device(); },
          // A lost output is reopened even under the same name.
          .broken =
              [this] {
                const bool lost = phones_ && phones_->lost && phones_->lost->load();
                if (lost)
                  log(fmt::format("os fones \"{}\" sumiram; abrindo de novo",
                                  phonesFollow_.name()));
                return lost;
              },
          .renamed =
              [this](const std::string& from, const std::string& to) {
                log(fmt::format("saída do sistema (fones): \"{}\" -> \"{}\"", from, to));
              },
      }),
      // The cable follows the raw default output only while none is chosen; lost or closed,
      // it opens again whatever is chosen: the calling program hears nothing without it.
      cableFollow_({
          .desired = [this] { return is_blank(settings_.cableDevice) ? rawOut_ : std::string(); },
          .needed = [this](const std::string&) { return ctx_.micHandle.has_value(); },
          .isOpen = [this] { return cable_.has_value(); },
          .open = [this] { return open_cable_device(); },
          .broken =
              [this] {
                const bool lost = cable_ && cable_->lost && cable_->lost->load();
                if (lost)
                  log(fmt::format("o cabo \"{}\" sumiu; abrindo de novo", cableFollow_.name()));
                return lost;
              },
          .renamed = {},
      }),
      // Switched automatically only while the user chose no source; compared with the source
      // opened, since the opener may fall back to another.
      callFollow_({
          .desired = [this] { return wanted_call_source(); },
          .needed =
              [this](const std::string&) {
                return ctx_.callHandle && ctx_.autoCallSource && is_blank(settings_.callCapture);
              },
          .isOpen = [this] { return call_ != nullptr; },
          .open = [this] { return open_call_device(); },
          // The headphones' loopback opened before the own-voice switch changed.
          .broken =
              [this] {
                return call_ && call_->kind() == CallCaptureKind::OutputLoopback &&
                       callFollow_.name().empty() &&
                       ctx_.callSwitches->ownVoiceCancel.load() != callCancelAtOpen_;
              },
          .renamed = {},
          .againstOpened = true,
          .reopenClosed = false,
      }),
      health_({.audio = env_.audio,
               .clock = env_.clock,
               .probe = env_.probe,
               .events = ctx_.events,
               .status = ctx_.status,
               .publish = [this] { publish(); }},
              micFollow_) {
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
  auto output = [](const std::string& name, const OutputStream& o) {
    return OpenEndpoint{name, o.rate, o.channels, o.format};
  };
  WiringFacts facts;
  facts.callCapture = settings_.callCapture;
  facts.hasMicHandle = ctx_.micHandle.has_value();
  if (mic_) facts.mic = OpenEndpoint{mic_name(), mic_->rate, mic_->channels, mic_->description};
  facts.micSilent = ctx_.micHandle && ctx_.micHandle->meters && ctx_.micHandle->meters->silent;
  if (cable_) facts.cable = output(cable_name(), *cable_);
  if (phones_) facts.phones = output(phones_name(), *phones_);
  std::tie(facts.systemInput, facts.systemOutput) = current_device_names(env_.audio);
  facts.phonesNote = phonesWarning_;
  if (call_) {
    facts.call = callLabel_;
    facts.callIsLoopback = call_->kind() == CallCaptureKind::OutputLoopback;
  }
  publish_wiring(facts, ctx_.status.get(), &ctx_.events);
}

bool AudioWiring::phones_needed(const Settings& settings) const {
  return ctx_.callHandle.has_value() || settings.monitor.enabled || settings.translateOut ||
         ctx_.roomTracks != nullptr;
}

std::string AudioWiring::raw_default_output() {
  auto device = env_.audio.host.default_device(AudioDirection::Output);
  return device ? audio_device_name(env_.audio.memory, device) : std::string();
}

std::string AudioWiring::wanted_call_source() const {
  const uint32_t pid = ctx_.callAppPid ? ctx_.callAppPid->load() : 0;
  return desired_call_source(
      settings_.callCapture, pid, env_.processes.windows_build_number() >= 19041,
      ctx_.callSwitches->processCaptureAllowed.load(), ctx_.autoCallSource, endedPid_);
}

// ---- Openers ----

std::expected<void, std::string> AudioWiring::open_mic() {
  return micFollow_.reopen();
}

std::expected<void, std::string> AudioWiring::open_cable() {
  return cableFollow_.reopen();
}

std::expected<void, std::string> AudioWiring::open_phones() {
  return phonesFollow_.reopen();
}

std::expected<void, std::string> AudioWiring::open_call_capture() {
  return callFollow_.reopen();
}

DeviceFollower::Opened AudioWiring::open_mic_device() {
  if (!ctx_.micHandle) return std::unexpected(std::string("sem microfone"));
  mic_.reset();
  auto pick = follow_default_device(env_.audio, AudioDirection::Input, true);
  if (!pick) return std::unexpected(fmt::format("microfone: {}", pick.error()));
  std::string name = audio_device_name(env_.audio.memory, pick->device);
  if (pick->replacedVirtual)
    log(fmt::format(
        "o microfone padrão do sistema é um cabo virtual (\"{}\"); usando o microfone real \"{}\"",
        *pick->replacedVirtual, name));
  health_.opening(name);
  const CaptureHandle& handle = *ctx_.micHandle;
  rawAtOpen_ = handle.flags && handle.flags->raw.load();
  CaptureCtx capture =
      capture_ctx_new(handle.frames, handle.flags, handle.meters, handle.gateQueue, env_.clock);
  auto opened = open_mic_capture(pick->device, "mic", std::move(capture), handle.flags,
                                 ctx_.phones.echoRef, env_.processing);
  if (!opened) return std::unexpected(fmt::format("microfone \"{}\": {}", name, opened.error()));
  mic_ = std::move(*opened);
  return name;
}

DeviceFollower::Opened AudioWiring::open_cable_device() {
  cable_.reset();
  auto device = find_cable_output_device(env_.audio);
  if (device)
    cableMissing_ = 0;
  else if (remake_cable())
    device = find_cable_output_device(env_.audio);
  if (!device) return std::unexpected(fmt::format("cabo virtual: {}", device.error()));
  std::string name = audio_device_name(env_.audio.memory, *device);
  auto stream = open_output_stream(*device, "cable", {PlayerSource{ctx_.outQueue, ctx_.outGains}},
                                   nullptr, nullptr);
  if (!stream) return std::unexpected(fmt::format("cabo \"{}\": {}", name, stream.error()));
  cable_ = std::move(*stream);
  return name;
}

// The product's own cable this run played into went away with a restarted sound server that
// did not bring it back. Only at the second look: a server starting up loads it itself.
bool AudioWiring::remake_cable() {
  if (!env_.remakeCable || cableFollow_.name() != kCablePlaybackLabel) return false;
  if (++cableMissing_ < 2) return false;
  auto made = env_.remakeCable();
  if (!made) {
    if (made.error() != std::exchange(lastRemakeError_, made.error()))
      log(fmt::format("não foi possível criar o cabo \"{}\" de novo: {}", kCablePlaybackLabel,
                      made.error()));
    return false;
  }
  lastRemakeError_.clear();
  cableMissing_ = 0;
  if (*made)
    log(fmt::format("o cabo \"{}\" não voltou com o servidor de som; criado de novo",
                    kCablePlaybackLabel));
  return true;
}

std::expected<OutputStream, std::string> AudioWiring::open_phones_on(
    const platform::AudioDevicePtr& device, const std::string& name) {
  PhonesRun run = ctx_.phones;
  run.phonesQueue = passthroughQueue_;
  if (!run.phonesGains) run.phonesGains = output_gains_new(true, 1.0f, 1.0f);
  return open_phones_output(run, device, name);
}

DeviceFollower::Opened AudioWiring::open_phones_device() {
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
    phones_ = std::move(*first);
    return name;
  }
  const std::string error = first.error();
  const bool fresh = error != lastPhonesError_;
  if (fresh) log(fmt::format("{}; tentando de novo", error));
  env_.clock.sleep_for(kPhonesRetryPause);
  if (auto again = follow_default_device(env_.audio, AudioDirection::Output, true)) {
    std::string againName = audio_device_name(env_.audio.memory, again->device);
    if (auto second = open_phones_on(again->device, againName)) {
      log(fmt::format("fones abertos na segunda tentativa: \"{}\"", againName));
      phones_ = std::move(*second);
      return againName;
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
    phones_ = std::move(*stream);
    return candidate->name;
  }
  return std::unexpected(error);
}

DeviceFollower::Opened AudioWiring::open_call_device() {
  call_.reset();
  if (passthroughQueue_) playback_queue_clear(*passthroughQueue_);
  if (ctx_.inAppPlayback) ctx_.inAppPlayback->store(false);
  CallCaptureRequest request{
      .source = wanted_call_source(),
      .phonesName = phones_name(),
      .cancelOwnVoice = ctx_.callSwitches->ownVoiceCancel.load(),
      .passthrough = passthroughQueue_,
      .handle = ctx_.callHandle,
      .diagnostics = ctx_.status,
      .events = ctx_.events,
  };
  auto opened = env_.callOpener->open(request);
  if (!opened) return std::unexpected(opened.error());
  call_ = std::move(opened->capture);
  callLabel_ = std::move(opened->label);
  callCancelAtOpen_ = opened->cancelAtOpen;
  return std::move(opened->source);
}

// ---- Start ----

SupervisorReply AudioWiring::start() {
  passthroughQueue_ = playback_queue_new();
  auto [in, out] = current_device_names(env_.audio);
  micFollow_.start(std::move(in));
  phonesFollow_.start(std::move(out));
  cableFollow_.start(is_blank(settings_.cableDevice) ? raw_default_output() : std::string());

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
  waitFrom_ = env_.clock.now();
  return {};
}

// ---- The pass ----

// Measured from the end of the last pass, so a pass kept long by its own work (a level scan,
// a slow sound server) is not taken for a machine that held the thread back.
void AudioWiring::pass() {
  run_pass(env_.clock.now() - waitFrom_ - kSupervisorPass);
  waitFrom_ = env_.clock.now();
}

void AudioWiring::run_pass(platform::Clock::Duration overrun) {
  std::tie(systemIn_, systemOut_) = current_device_names(env_.audio);
  rawOut_ = raw_default_output();
  if (ctx_.currentSettings) settings_ = ctx_.currentSettings();

  const bool micChanged = follow_mic();
  const bool phonesChanged = follow_phones();
  const bool cableChanged = follow_cable();
  // A switch publishes by itself.
  if (!switch_call_capture() && (micChanged || phonesChanged || cableChanged)) publish();
  watch_ended_call();

  if (!ctx_.micHandle) return;
  const CaptureHandle& handle = *ctx_.micHandle;
  if (handle.meters) health_.watch_stall(*handle.meters, overrun);
  watch_direct_mode(handle);
  if (handle.meters) health_.watch_digital_silence(*handle.meters);
  health_.watch_signal(handle.meters.get());
  // The status names a silent microphone as its issue while the silence lasts.
  const bool silent = handle.meters && handle.meters->silent.load();
  if (std::exchange(micSilentPublished_, silent) != silent) publish();
}

bool AudioWiring::follow_mic() {
  const auto step = micFollow_.follow();
  if (step.opened) {
    if (*step.opened) {
      log(fmt::format("microfone trocado para \"{}\"", mic_name()));
      health_.followed();
    } else {
      log(fmt::format("não foi possível seguir o microfone padrão: {}", step.opened->error()));
    }
  }
  return step.renamed || step.opened;
}

bool AudioWiring::follow_phones() {
  const auto step = phonesFollow_.follow();
  if (!step.opened) return step.renamed;
  const auto& r = *step.opened;
  if (!r) {
    if (r.error() != lastPhonesError_)
      log(fmt::format("não foi possível seguir a saída padrão (fones): {}", r.error()));
    phonesWarning_ = fmt::format(
        "os fones não abriram ({}); a voz da reunião não toca até eles voltarem", r.error());
    lastPhonesError_ = r.error();
  } else {
    log(fmt::format("fones trocados para \"{}\"", phones_name()));
    lastPhonesError_.clear();
  }
  // The automatic call capture is the headphones' loopback: it moves with them.
  if (ctx_.callHandle && (step.renamed || r) && is_blank(settings_.callCapture))
    tell_call_reopened(open_call_capture(), "não foi possível reabrir a captura da chamada");
  return true;
}

// A new raw default alone is no news for the cable; only its reopening is. While it stays
// closed it is tried every pass, and the same failure is told once.
bool AudioWiring::follow_cable() {
  const auto step = cableFollow_.follow();
  if (!step.opened) return false;
  const auto& r = *step.opened;
  if (!r) {
    if (r.error() != std::exchange(lastCableError_, r.error()))
      log(fmt::format("não foi possível seguir a saída padrão (cabo): {}", r.error()));
    return true;
  }
  lastCableError_.clear();
  if (step.renamed)
    log(fmt::format("saída da voz traduzida trocada para \"{}\"", cable_name()));
  else
    log(fmt::format("cabo reaberto: \"{}\"", cable_name()));
  return true;
}

bool AudioWiring::switch_call_capture() {
  const auto step = callFollow_.follow();
  if (!step.opened) return false;
  tell_call_reopened(*step.opened, "não foi possível trocar a captura da chamada");
  publish();
  return true;
}

void AudioWiring::tell_call_reopened(const std::expected<void, std::string>& r,
                                     std::string_view failure) {
  if (r)
    log(fmt::format("captura da chamada agora: {}", callLabel_));
  else
    log(fmt::format("{}: {}", failure, r.error()));
}

// A per-process capture whose program went away falls back to the headphones' loopback, and
// that program is not proposed again.
void AudioWiring::watch_ended_call() {
  if (!call_ || call_->kind() != CallCaptureKind::Process || !call_->ended()) return;
  const uint32_t pid = parse_process_source(callFollow_.name()).value_or(0);
  log(fmt::format(
      "a captura por processo parou (processo {}: o programa fechou?); voltando ao som dos fones",
      pid));
  endedPid_ = pid;
  if (pid != 0 && ctx_.callAppPid && ctx_.callAppPid->load() == pid && !env_.processes.running(pid))
    ctx_.callAppPid->store(0);
  tell_call_reopened(open_call_capture(), "não foi possível reabrir a captura da chamada");
  publish();
}

// The direct (raw) mode is chosen when the microphone opens.
void AudioWiring::watch_direct_mode(const CaptureHandle& handle) {
  if (!mic_ || !handle.flags || handle.flags->raw.load() == rawAtOpen_) return;
  if (auto r = open_mic())
    log(fmt::format("microfone \"{}\" reaberto: {} Hz, {} ch, {}", mic_name(), mic_->rate,
                    mic_->channels, mic_->description));
  else
    log(fmt::format("microfone indisponível ao trocar o modo direto: {}", r.error()));
  publish();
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
