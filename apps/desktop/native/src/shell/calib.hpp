#pragma once
// The microphone calibration: one session per process (a managed state, `CalibSlot`) that
// records the default microphone on the thread "vq-calib", measures every captured block,
// rates the takes the page opens and closes (one per phrase), and at the end joins the good
// takes into the recording the page plays back or exports as a 24 kHz WAV file. A running
// translation is held from the start until the stop, the cancel or a failed start.
//
// Thread contract: start, cancel, stop, play and WAV run on the blocking pool; status, begin,
// end and drop on the main thread; calib_capture_append on the input stream's thread. Lock
// order: the slot's lock before the capture's; the capture callback takes only the capture's.
// No calibration lock is held while the engine hold is changed or a take plays.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "audio/devices.hpp"
#include "audio/dsp.hpp"
#include "audio/streams.hpp"
#include "base/rt/stop.hpp"
#include "base/sync.hpp"
#include "platform/app_framework.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace tolvera {

// What a calibration reaches outside itself.
struct CalibEnv {
  AudioDevices audio;
  platform::Clock& clock;  // capture times, the playback wait
  // The engine's hold (hold, holdMic): whether a translation runs.
  std::function<bool(bool, bool)> hold;
  std::chrono::steady_clock::duration replyTimeout = std::chrono::seconds(5);
};
// The application's devices and clock, and its engine's hold.
CalibEnv calib_env(platform::App& app);

// A page that records takes forever gets an error past this many distinct indexes.
inline constexpr size_t kCalibTakesMax = 64;

// Everything the audio side and the commands share, behind CalibCapture::state's lock.
struct CalibCaptureState {
  LevelWindow takeWindow;         // windows of the recorded samples
  LevelWindow liveWindow;         // windows of every captured block
  std::vector<int16_t> recorded;  // free mode: everything; reading mode: the open take
  VoiceMeter takeMeter;
  std::vector<float> blockLevels;  // the open take's 0.1 s windows: +1.0 clipped, else RMS dB
  VoiceMeter sessionMeter;
  uint32_t takeState = 0;  // 1 while a take is open
  uint32_t takeIdx = 0;
  std::map<uint32_t, CalibTake> takes;
  uint32_t rate = 0;  // 0 until the capture thread knows its format
  bool rawMode = false;
  bool readingMode = false;
  // Why the capture ended on its own (its device was lost); nothing arrives after it.
  std::optional<std::string> failure;
};

struct CalibCapture {
  CalibCapture(platform::Clock& clock, bool raw);
  platform::Clock& clock;
  const platform::Clock::TimePoint startedAt;
  Guarded<CalibCaptureState> state;
};
using CalibCapturePtr = std::shared_ptr<CalibCapture>;

struct CalibSession {
  std::string deviceName;
  std::optional<float> durationS;  // set by the stop
  platform::Clock::TimePoint startedAt;
  std::optional<rt::StopSender> stop;
  CalibCapturePtr capture;
  std::optional<NamedThread> captureThread;
};

// Managed state: the process's one calibration. Dropping it stops and joins a capture.
class CalibSlot {
 public:
  CalibSlot() = default;
  ~CalibSlot();
  CalibSlot(const CalibSlot&) = delete;
  CalibSlot& operator=(const CalibSlot&) = delete;

  Mutex mutex;
  std::optional<CalibSession> session TOLVERA_GUARDED_BY(mutex);
};

// ---- Session ----

struct CalibStartReply {
  std::string device;
  bool raw = false;
  bool engineRunning = false;
};

struct CalibStatus {
  bool recording = false;
  float elapsedS = 0;
  float level = 0;
  float levelDb = -90;
  float peakDb = -90;
  bool clip = false;
  bool voice = false;
  std::optional<MicQuality> reading;
};

std::expected<CalibStartReply, std::string> calib_start_blocking(CalibSlot& slot,
                                                                 const CalibEnv& env, bool hold_mic,
                                                                 bool mic_raw);
// Ends any session; the translation hold is released either way.
void calib_cancel_blocking(CalibSlot& slot, const CalibEnv& env);
// Error "not_started". Not recording once stopped or once the capture has failed. Never
// makes the capture wait for the rating.
std::expected<CalibStatus, std::string> calib_status(CalibSlot& slot, platform::Clock& clock);

// The capture side: the format once known (again after a failed direct capture), then every
// block, 16-bit mono at that rate. Appending allocates nothing.
void calib_capture_set_rate(CalibCapture& capture, uint32_t rate, bool raw);
void calib_capture_append(CalibCapture& capture, std::span<const int16_t> block);

// ---- Takes ----

// Errors "not_started", "stopped".
std::expected<void, std::string> calib_begin(CalibSlot& slot, uint32_t idx);
// The rated take without its samples. Errors "not_started", "not_open", "too_many_takes".
std::expected<CalibTake, std::string> calib_end(CalibSlot& slot, uint32_t idx, bool forced);
// Error "not_started".
std::expected<void, std::string> calib_drop(CalibSlot& slot, uint32_t idx);

struct TakeRating {
  std::string verdict;
  float speechS = 0;
  float voiceDb = -90;
  float noiseDb = -90;
};
// The verdict on a take from its meter; `background` is the session's noise estimate (the
// take's own when absent).
TakeRating rate_calib_take(const VoiceMeter& take, std::optional<float> background, bool raw,
                           bool forced);

// ---- Stop, playback, export ----

struct CalibStopReply {
  std::string device;
  float durationS = 0;
  float speechS = 0;
  std::optional<MicQuality> reading;
};

// Error "not_started"; the translation hold is released either way.
std::expected<CalibStopReply, std::string> calib_stop_blocking(CalibSlot& slot,
                                                               const CalibEnv& env);
// Plays take `idx` on the default output. Errors "not_started", "no_take" and the playback's.
std::expected<float, std::string> calib_play_blocking(CalibSlot& slot, const CalibEnv& env,
                                                      uint32_t idx);
// The recording as a 24 kHz mono 16-bit WAV file. Errors "not_started", "still_recording".
std::expected<std::vector<uint8_t>, std::string> calib_wav_blocking(CalibSlot& slot);
// The WAV bytes of 24 kHz samples.
std::vector<uint8_t> calib_wav_bytes(std::span<const int16_t> samples);

// ---- Answers as compact JSON ----

std::string write_calib_start_reply(const CalibStartReply& reply);
std::string write_calib_status(const CalibStatus& status);
std::string write_calib_take(const CalibTake& take);
std::string write_calib_stop_reply(const CalibStopReply& reply);

}  // namespace tolvera
