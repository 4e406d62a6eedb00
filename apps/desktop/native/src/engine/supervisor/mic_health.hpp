#pragma once
// Judges the open microphone of a run pass by pass: samples that stop coming (reopen, backing
// off while reopening does not help; a pass the machine itself delayed proves nothing),
// samples that are all digital zero (reopen once per device, and tell the pages), and a
// signal too quiet to be speech (measure the other inputs and suggest the loudest, again at
// most every five minutes once the signal came back). Reopens through the microphone's
// follower; reports on the engine event channel and in the run's diagnostics.
//
// Thread contract: owned and driven by "vq-audio". It reads the capture meters' atomics and
// takes the diagnostics' alert lock only to replace the alert.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "audio/capture.hpp"
#include "audio/devices.hpp"
#include "engine/event.hpp"
#include "engine/run.hpp"
#include "engine/supervisor/device_follower.hpp"
#include "platform/clock.hpp"

namespace tolvera {

inline constexpr std::chrono::seconds kRescanPause{300};
inline constexpr float kSuggestLevel = 150.0f;
// A stalled microphone is reopened after this many passes without a new sample, twice as many
// after each reopen that did not bring a steady stream back, up to the most. A stream just
// opened gets at least the first-sample passes to start delivering.
inline constexpr uint32_t kStallPasses = 3;
inline constexpr uint32_t kStallPassesMost = 48;
inline constexpr uint32_t kFirstSamplePasses = 10;

class MicHealth {
 public:
  struct Env {
    AudioDevices audio;
    platform::Clock& clock;
    // Peak level of one input over about 1 s; none: open_level_probe.
    std::function<std::expected<float, std::string>(const platform::AudioDevicePtr&)> probe;
    EngineEventSender events;
    RunDiagnosticsPtr status;
    // Tells the pages the run's wiring as it is now.
    std::function<void()> publish;
  };

  MicHealth(Env env, DeviceFollower& mic) : env_(std::move(env)), mic_(mic) {}

  // The microphone is about to open as `name`: its judgement starts over; a device not watched
  // before may be reopened for digital silence once more, and its stall wait is the shortest.
  void opening(const std::string& name);
  // Another microphone was followed: its silence is judged anew and the last suggestion goes.
  void followed();

  // In this order, once per pass, while the run has a microphone. `overrun`: how much later
  // than asked the supervisor woke for this pass.
  void watch_stall(const CaptureMeters& meters, platform::Clock::Duration overrun);
  void watch_digital_silence(const CaptureMeters& meters);
  void watch_signal(const CaptureMeters* meters);

 private:
  void log(std::string line);
  void alert(std::optional<std::string> text);
  std::expected<float, std::string> probe(const platform::AudioDevicePtr& device);
  void suggest_other_input();
  void signal_back();

  Env env_;
  DeviceFollower& mic_;
  std::string watched_;  // the device digital silence reopened at most once
  uint64_t stallValue_ = 0;
  uint32_t stallCount_ = 0;
  uint32_t stallLimit_ = kStallPasses;  // passes without a sample that reopen
  uint32_t flowingPasses_ = 0;          // passes in a row with new samples
  bool firstSampleDue_ = true;          // the stream opened last has not delivered yet
  uint64_t lastTotal_ = 0, lastNonSilent_ = 0;
  uint32_t digitalSilenceCount_ = 0;
  bool heardAudio_ = false;
  bool digitalSilenceReopenDone_ = false;
  bool reopenedForDigitalSilence_ = false;
  bool scanDone_ = false;
  std::optional<platform::Clock::TimePoint> nextScanAt_;
};

}  // namespace tolvera
