#pragma once
// The audio supervisor of a translation run, thread "vq-audio": opens the run's microphone,
// virtual-cable output, headphones output and call capture, reports to the starting engine
// whether that worked, then every 500 ms follows the system defaults, reopens what died or
// went quiet, and suggests another input when the microphone is silent. Every step is told
// as a log line on the engine event channel; the resulting wiring goes into the run's
// diagnostics.
//
// How engine start runs it (the entry point is `audio_supervisor`):
//
//   auto [control, control_rx] = rt::stop_signal_new();
//   std::promise<SupervisorReply> reply;  // or any one-shot channel
//   auto started = reply.get_future();
//   auto thread = spawn_named_thread("vq-audio", [=, ctx = std::move(ctx)]() mutable {
//     audio_supervisor(std::move(ctx), env, control_rx,
//                      [&reply](SupervisorReply r) { reply.set_value(std::move(r)); });
//   });
//   if (auto r = started.get(); !r) fail the start with r.error();
//   keep `control` (raising or dropping it ends the thread) and the thread handle.
//
// Thread contract: the supervisor and everything it opens belong to "vq-audio". It shares
// only atomics (capture flags and meters, callAppPid, the call switches), the diagnostics'
// own locks (held only to replace a member) and the event channel (sends never block). No
// lock it takes is taken by an audio callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/aec.hpp"
#include "audio/capture.hpp"
#include "audio/devices.hpp"
#include "audio/mic_capture.hpp"
#include "audio/player.hpp"
#include "audio/streams.hpp"
#include "base/rt/stop.hpp"
#include "engine/event.hpp"
#include "engine/run.hpp"
#include "engine/supervisor/device_follower.hpp"
#include "engine/supervisor/mic_health.hpp"
#include "engine/ticket.hpp"
#include "platform/clock.hpp"
#include "platform/processes.hpp"
#include "settings/record.hpp"

namespace tolvera {

// ---- Call capture, as the supervisor drives it ----

enum class CallCaptureKind { Input, OutputLoopback, Process };

// A running call capture; releasing it stops it.
class CallCapture {
 public:
  virtual ~CallCapture() = default;
  virtual CallCaptureKind kind() const = 0;
  // A per-process capture whose program went away; always false for the other kinds.
  virtual bool ended() const = 0;
};

struct CallCaptureRequest {
  // "" = the automatic loopback of the headphones' output, "process:<pid>", or a device name.
  std::string source;
  std::string phonesName;  // the output whose loopback "" means
  bool cancelOwnVoice = false;
  PlaybackQueuePtr passthrough;             // what the headphones play of the call
  std::optional<CaptureHandle> handle;      // where the call's frames go
  RunDiagnosticsPtr diagnostics;            // the own-voice reference the headphones feed
  std::optional<EngineEventSender> events;  // where the opener's log lines go
};

struct OpenedCallCapture {
  std::unique_ptr<CallCapture> capture;
  std::string label;   // shown in the log and the wiring report
  std::string source;  // as requested, or what the opener fell back to
  bool cancelAtOpen = false;
};

// Opens the call capture; the call-audio side provides it.
class CallCaptureOpener {
 public:
  virtual ~CallCaptureOpener() = default;
  // Error "sem captura da chamada" when nothing could be opened.
  virtual std::expected<OpenedCallCapture, std::string> open(const CallCaptureRequest& request) = 0;
};

// Answers "sem captura da chamada" to every request: for runs without a call capture.
std::shared_ptr<CallCaptureOpener> no_call_capture_opener();

// The source wanted now: the trimmed setting when not blank; "process:<pid>" when the
// system can capture one process, the server and the run allow it, and the pid is neither
// 0 nor the one whose capture last ended; else "".
std::string desired_call_source(std::string_view callCaptureSetting, uint32_t callAppPid,
                                bool processCaptureSupported, bool processCaptureAllowed,
                                bool autoAllowed, uint32_t endedPid);
// The pid after "process:", none for anything else.
std::optional<uint32_t> parse_process_source(std::string_view source);

// ---- Context and environment ----

// Built by engine start and moved into the thread.
struct AudioThreadCtx {
  explicit AudioThreadCtx(EngineEventSender sender) : events(std::move(sender)) {}

  Settings settings;
  // The run's settings as they are now; none: `settings` stays.
  std::function<Settings()> currentSettings;
  std::optional<CaptureHandle> micHandle;   // the run translates the user's speech
  std::optional<CaptureHandle> callHandle;  // the run captures the call
  PlaybackQueuePtr outQueue;                // into the virtual cable
  OutputGainsPtr outGains;
  // What the headphones play; the supervisor adds its pass-through queue as the
  // headphones' own queue.
  PhonesRun phones;
  RoomTracksPtr roomTracks;  // room runs only
  EngineEventSender events;
  RunDiagnosticsPtr status;
  std::shared_ptr<std::atomic<uint32_t>> callAppPid;
  std::shared_ptr<std::atomic<bool>> inAppPlayback;  // cleared at every call-capture opening
  CallSwitchesPtr callSwitches;  // the engine record's; none: switches of its own, all off
  bool callCaptureOptional = false;
  bool autoCallSource = false;
};

// What the supervisor needs of the platform and its neighbours.
struct SupervisorEnv {
  AudioDevices audio;
  platform::Clock& clock;
  platform::Processes& processes;
  std::shared_ptr<CallCaptureOpener> callOpener = no_call_capture_opener();
  ProcessingFactory processing = webrtc_processing();
  // Peak level of one input over about 1 s; none: open_level_probe.
  std::function<std::expected<float, std::string>(const platform::AudioDevicePtr&)> probe;
  // Makes the product's own cable again in the sound server (true: something was made);
  // none: a cable that went away stays away.
  std::function<std::expected<bool, std::string>()> remakeCable;
};

// The start reply: success, or the text the start fails with.
using SupervisorReply = std::expected<void, std::string>;

inline constexpr std::chrono::milliseconds kSupervisorPass{500};

// The supervisor's state: a follower for each device and the microphone's health watch. The
// thread body drives it; tests drive it pass by pass.
class AudioWiring {
 public:
  AudioWiring(AudioThreadCtx ctx, SupervisorEnv env);
  ~AudioWiring();  // closes every device (drop_audio_wiring)
  AudioWiring(const AudioWiring&) = delete;
  AudioWiring& operator=(const AudioWiring&) = delete;

  // Opens what the run needs and publishes; an error is the start reply's failure and
  // leaves nothing published.
  SupervisorReply start();
  // One pass of the loop, right after its wait.
  void pass();

  // Open again now (each through its follower).
  std::expected<void, std::string> open_mic();
  std::expected<void, std::string> open_cable();
  std::expected<void, std::string> open_phones();
  std::expected<void, std::string> open_call_capture();
  void publish();
  void log(std::string line);
  // Closes the microphone, the outputs and the call capture.
  void close_all();

  // What is open now (tests, the benchmark).
  bool mic_open() const { return mic_.has_value(); }
  bool cable_open() const { return cable_.has_value(); }
  bool phones_open() const { return phones_.has_value(); }
  bool call_open() const { return call_ != nullptr; }
  const std::string& mic_name() const { return micFollow_.name(); }
  const std::string& phones_name() const { return phonesFollow_.name(); }
  const std::string& cable_name() const { return cableFollow_.name(); }
  const std::optional<std::string>& phones_warning() const { return phonesWarning_; }

 private:
  bool phones_needed(const Settings& settings) const;
  std::string raw_default_output();
  std::string wanted_call_source() const;

  // The followers' openers: the name opened, or why not.
  DeviceFollower::Opened open_mic_device();
  DeviceFollower::Opened open_cable_device();
  DeviceFollower::Opened open_phones_device();
  DeviceFollower::Opened open_call_device();
  std::expected<OutputStream, std::string> open_phones_on(const platform::AudioDevicePtr& device,
                                                          const std::string& name);

  void run_pass(platform::Clock::Duration overrun);
  // The steps of a pass, in order; a follower's step says whether the wiring changed.
  bool follow_mic();
  bool follow_phones();
  bool follow_cable();
  bool switch_call_capture();
  void watch_ended_call();
  void watch_direct_mode(const CaptureHandle& handle);
  void tell_call_reopened(const std::expected<void, std::string>& r, std::string_view failure);
  void alert(std::optional<std::string> text);

  AudioThreadCtx ctx_;
  SupervisorEnv env_;
  Settings settings_;  // the copy the current pass reads
  // The system's default input and output as followed (a virtual cable replaced by a real
  // device), and the raw default output, as this pass read them.
  std::string systemIn_, systemOut_, rawOut_;

  std::optional<MicCapture> mic_;
  std::optional<OutputStream> cable_;
  std::optional<OutputStream> phones_;
  std::unique_ptr<CallCapture> call_;
  DeviceFollower micFollow_;
  DeviceFollower phonesFollow_;
  DeviceFollower cableFollow_;
  DeviceFollower callFollow_;  // its name is the call source opened
  MicHealth health_;

  bool remake_cable();

  std::string lastPhonesError_;
  std::string lastCableError_;
  std::string lastRemakeError_;
  int cableMissing_ = 0;  // openings in a row that found no cable
  std::string callLabel_;
  std::optional<std::string> phonesWarning_;
  PlaybackQueuePtr passthroughQueue_;
  uint32_t endedPid_ = 0;
  bool callCancelAtOpen_ = false;
  bool rawAtOpen_ = false;
  bool micSilentPublished_ = false;
  // When the wait before the next pass began: the end of the start or of the last pass.
  platform::Clock::TimePoint waitFrom_{};
};

// The body of "vq-audio". Sends exactly one reply; after a failure reply it returns at once.
// Otherwise it runs a pass every 500 ms until `control` is raised or its sender is dropped
// (noticed within 500 ms plus the pass in progress), then closes every device.
void audio_supervisor(AudioThreadCtx ctx, SupervisorEnv env, rt::StopReceiver control,
                      std::function<void(SupervisorReply)> reply);

}  // namespace tolvera
