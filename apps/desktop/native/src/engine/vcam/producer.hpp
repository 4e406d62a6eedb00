#pragma once
// The thread "vcam": follows the camera's preferences and install state, opens the output of
// the installed backend, runs and watches the webcam, has one picture composed per tick and
// pushes it (or the placeholder card), publishes frame rate, delay and consumer presence once
// a second, and paces itself at 30 ticks a second while it serves an enabled camera, 2 otherwise.
//
// Threads: a `VcamProducer` belongs to the thread that runs it; everything it shares goes
// through `VcamShared` (its locks, one at a time, `own_avatar` before `bank_avatar`). Outputs
// are pushed through a hand-off thread "vcam-out", so an output that stalls costs frames, never
// the tick.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/vcam/camera_system.hpp"
#include "engine/vcam/capture.hpp"
#include "engine/vcam/compose.hpp"
#include "engine/vcam/sink.hpp"
#include "engine/vcam/state.hpp"
#include "platform/camera_capture.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace tolvera {

// Why an output did not open, and the status it leaves.
struct OutputFailure {
  std::string text;
  VcamState state = VcamState::Error;
  VcamError error;
};
using OutputOpen = std::expected<std::unique_ptr<VcamOutput>, OutputFailure>;

// Opens the output of the installed backend: the frame ring (with a camera for this session
// when the install asks for one), the DirectShow sender library, or the system's own output.
OutputOpen open_vcam_output(CameraSystem& system, const CameraSupport& support,
                            std::shared_ptr<platform::Clock> clock);

// The state, code and support code a webcam failure text is shown with.
struct WebcamFailure {
  VcamState state;
  VcamError error;
};
WebcamFailure map_webcam_error(std::string_view text, bool privacy_denied);

struct ProducerDeps {
  std::shared_ptr<VcamShared> shared;
  std::shared_ptr<CameraSystem> system;
  std::shared_ptr<platform::CameraCapture> webcams;  // none: no webcam on this machine
  std::shared_ptr<platform::Clock> clock;
  std::function<int64_t()> face_clock;  // default: `vcam_clock_ms`
  WebcamTiming webcam_timing;
  // Default: `open_vcam_output`.
  std::function<OutputOpen(const CameraSupport&)> open_output;
};

class VcamProducer {
 public:
  explicit VcamProducer(ProducerDeps deps);
  ~VcamProducer();
  VcamProducer(const VcamProducer&) = delete;
  VcamProducer& operator=(const VcamProducer&) = delete;

  // One tick, pacing sleep included; false once `quit` was seen (everything is then released).
  bool step();
  // Ticks until `quit`.
  void run();

  // For tests and benchmarks: the last tick's facts.
  bool output_open() const { return output_ != nullptr; }
  bool live() const { return live_; }
  uint64_t frames_dropped() const;
  // Ticks that ended past their deadline.
  uint64_t deadline_misses() const { return deadline_misses_; }

 private:
  void refresh_avatars();
  void check_reopen();
  void open_output_if_due();
  EffectiveSource effective_source(const Prefs& prefs);
  void manage_webcam(const Prefs& prefs, bool webcam_wanted);
  void open_webcam(const std::optional<std::string>& id);
  void stop_webcam();
  void watch_no_image();
  void push();
  void statistics(bool enabled, bool webcam_composed);
  void pace();
  void stop();

  ProducerDeps deps_;
  VcamShared& shared_;
  VcamFrame placeholder_;
  std::unique_ptr<VcamOutput> output_;
  std::optional<WebcamCapture> capture_;
  // none yet / the id (absent or text) the current or last capture was opened with
  std::optional<std::optional<std::string>> attempted_camera_;
  platform::Clock::TimePoint last_install_check_;
  platform::Clock::TimePoint last_webcam_attempt_;
  platform::Clock::TimePoint webcam_opened_at_;
  platform::Clock::TimePoint stats_at_;
  platform::Clock::TimePoint fps_window_start_;
  platform::Clock::TimePoint deadline_;
  uint32_t pushed_ = 0;
  bool attached_ = false;
  uint64_t seen_counter_ = 0;
  uint32_t frame_rate_ = 2;
  Prefs prefs_;
  uint32_t reported_delay_ms_ = 0;
  uint32_t reported_target_ms_ = 0;
  CompositionState composition_;
  VcamFrame frame_;
  bool live_ = false;
  bool stopped_ = false;
  uint64_t deadline_misses_ = 0;
};

// The body of the thread "vcam".
void vcam_producer_loop(ProducerDeps deps);

// Starts the thread "vcam" unless `producer_started` of the shared record is already set
// (start-up and the install command share it). The thread goes to the one caller that
// started it, to be joined once `quit` is set; none for every other caller.
std::optional<NamedThread> vcam_producer_start_once(ProducerDeps deps);

}  // namespace tolvera
