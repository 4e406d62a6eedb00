#include "engine/supervisor/mic_health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/streams.hpp"
#include "engine/supervisor/call_capture.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::audio::supervisor";
constexpr std::chrono::seconds kProbeLength{1};
// The supervisor woke this much later than asked: the machine, not the device, held threads
// back, the capture's among them.
constexpr std::chrono::milliseconds kLateWake{250};
// Samples this many passes in a row (30 s) after a stall reopen: the reopen helped.
constexpr uint32_t kSteadyPasses = 60;
constexpr uint32_t kZerosNeverHeard = 4;
constexpr uint32_t kZerosHeard = 40;

}  // namespace

void MicHealth::log(std::string line) {
  (void)env_.events.send(EngineEvent{EngineEvent::Log{std::move(line)}});
}

void MicHealth::alert(std::optional<std::string> text) {
  (void)env_.events.send(EngineEvent{EngineEvent::Alert{std::move(text)}});
}

std::expected<float, std::string> MicHealth::probe(const platform::AudioDevicePtr& device) {
  if (env_.probe) return env_.probe(device);
  return open_level_probe(device, kProbeLength, env_.clock);
}

void MicHealth::opening(const std::string& name) {
  if (name != watched_) {
    watched_ = name;
    digitalSilenceReopenDone_ = false;
    stallLimit_ = kStallPasses;
  }
  stallCount_ = 0;
  firstSampleDue_ = true;
  digitalSilenceCount_ = 0;
  heardAudio_ = false;
}

void MicHealth::followed() {
  scanDone_ = false;
  if (env_.status) env_.status->alert.set(std::nullopt);
  alert(std::nullopt);
}

// Not a single new sample for three passes. On a starved machine the capture thread may not
// run for that long while the device is fine, and a new stream may take seconds to deliver its
// first block; a reopen then only loses the new stream's first seconds. So a pass that woke late
// starts the count over, a new stream gets longer to start, and each reopen that is not followed
// by a steady stream doubles the wait for the next one.
void MicHealth::watch_stall(const CaptureMeters& meters, platform::Clock::Duration overrun) {
  if (!mic_.is_open()) return;
  const uint64_t total = meters.totalSamples.load();
  if (total != stallValue_) {
    stallValue_ = total;
    stallCount_ = 0;
    firstSampleDue_ = false;
    if (flowingPasses_ < kSteadyPasses && ++flowingPasses_ == kSteadyPasses)
      stallLimit_ = kStallPasses;
    return;
  }
  flowingPasses_ = 0;
  if (overrun >= kLateWake) {
    stallCount_ = 0;
    return;
  }
  const uint32_t limit = firstSampleDue_ ? std::max(stallLimit_, kFirstSamplePasses) : stallLimit_;
  if (++stallCount_ < limit) return;
  stallCount_ = 0;
  stallLimit_ = std::min(stallLimit_ * 2, kStallPassesMost);
  log(fmt::format("o microfone \"{}\" parou de mandar áudio; abrindo de novo", mic_.name()));
  if (auto r = mic_.reopen())
    log(fmt::format("microfone reaberto: \"{}\"", mic_.name()));
  else
    log(fmt::format("microfone indisponível ({}); tentando de novo quando ele voltar", r.error()));
  env_.publish();
}

// Samples arrive but every one is zero: reopened once per device, sooner when the device
// never sent anything else.
void MicHealth::watch_digital_silence(const CaptureMeters& meters) {
  if (!mic_.is_open()) return;
  const uint64_t total = meters.totalSamples.load();
  const uint64_t nonSilent = meters.nonSilentSamples.load();
  const uint64_t prevTotal = std::exchange(lastTotal_, total);
  const uint64_t prevNonSilent = std::exchange(lastNonSilent_, nonSilent);
  if (nonSilent != prevNonSilent) {
    digitalSilenceCount_ = 0;
    heardAudio_ = true;
    if (std::exchange(reopenedForDigitalSilence_, false)) env_.publish();
    return;
  }
  if (total == prevTotal) return;
  ++digitalSilenceCount_;
  const uint32_t limit = heardAudio_ ? kZerosHeard : kZerosNeverHeard;
  if (digitalSilenceCount_ < limit || digitalSilenceReopenDone_) return;
  digitalSilenceReopenDone_ = true;
  digitalSilenceCount_ = 0;
  log(fmt::format("o microfone \"{}\" só manda silêncio digital; abrindo de novo", mic_.name()));
  reopenedForDigitalSilence_ = true;
  if (auto r = mic_.reopen())
    log(fmt::format("microfone reaberto: \"{}\"", mic_.name()));
  else
    log(fmt::format("microfone indisponível ({})", r.error()));
  (void)env_.events.send(EngineEvent{EngineEvent::MicReopened{mic_.name()}});
  env_.publish();
}

void MicHealth::watch_signal(const CaptureMeters* meters) {
  const bool silent = meters && meters->silent.load();
  if (silent && !scanDone_ && (!nextScanAt_ || env_.clock.now() >= *nextScanAt_)) {
    scanDone_ = true;
    suggest_other_input();
  } else if (!silent && scanDone_) {
    scanDone_ = false;
    nextScanAt_ = env_.clock.now() + kRescanPause;
    signal_back();
  }
}

void MicHealth::suggest_other_input() {
  const std::string& micName = mic_.name();
  log(fmt::format("microfone \"{}\" sem sinal; medindo as outras entradas...", micName));
  std::vector<MicAlertCandidate> candidates;
  for (auto& [name, device] : list_named_inputs(env_.audio)) {
    if (name == micName || is_virtual_device_name(name)) continue;
    auto level = probe(device);
    if (!level) {
      tolvera::log::warn(kLogTarget, "probe {}: {}", name, level.error());
      continue;
    }
    candidates.push_back({std::move(name), *level});
  }
  const MicAlertCandidate* best = nullptr;
  for (const auto& c : candidates) {
    // NaN fails both comparisons; among equal levels the later one wins.
    if (!std::isfinite(c.level) || !(c.level >= kSuggestLevel)) continue;
    if (!best || c.level >= best->level) best = &c;
  }
  if (!best) {
    log(fmt::format("microfone \"{}\" sem sinal e nenhuma outra entrada com voz; nada a sugerir",
                    micName));
    return;
  }
  std::string text = fmt::format(
      "microfone \"{}\" sem sinal; \"{}\" está com voz — escolha-o como microfone no som do "
      "sistema",
      micName, best->name);
  log(text);
  std::string suggested = best->name;
  if (env_.status)
    env_.status->alert.set(MicAlert{.device = micName,
                                    .suggested = std::move(suggested),
                                    .candidates = std::move(candidates),
                                    .message = text});
  alert(std::move(text));
  env_.publish();
}

void MicHealth::signal_back() {
  std::optional<MicAlert> previous;
  if (env_.status) {
    previous = env_.status->alert.with(
        [](std::optional<MicAlert>& alert) { return std::exchange(alert, std::nullopt); });
  }
  if (previous) {
    alert(std::nullopt);
    env_.publish();
  }
  log(fmt::format("microfone \"{}\" voltou a ter sinal", mic_.name()));
}

}  // namespace tolvera
