#include "engine/vcam/producer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/log_text.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using TimePoint = platform::Clock::TimePoint;

constexpr std::string_view kLog = "tolvera_translate_lib::vcam";
constexpr std::string_view kSinkLog = "tolvera_translate_lib::vcam::sink::win";
constexpr auto kOutputRetry = 3s;
constexpr auto kWebcamRetry = 5s;
constexpr auto kNoImageGrace = 6s;
constexpr auto kStatsEvery = 1s;
constexpr auto kHandoffStopWait = 1s;
constexpr uint32_t kPlaceholderColour = 0x34343A;

constexpr std::string_view kBackendLog[] = {"Mf", "Dshow", "Macos", "V4l2", "None"};

VcamFrame make_placeholder() {
  VcamFrame card = vcam_frame_blank(kCanvasWidth, kCanvasHeight);
  for (size_t i = 0; i < card.bytes.size(); i += 4) {
    card.bytes[i] = 0x0F;
    card.bytes[i + 1] = 0x0B;
    card.bytes[i + 2] = 0x0B;
    card.bytes[i + 3] = 0xFF;
  }
  canvas_draw_camera_badge(card, 640, 360, 180, kPlaceholderColour);
  return card;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// How the log shows an optional id: None, or Some("id"). The id comes from the settings
// file or a page: escaped and bounded as any outside text.
std::string id_debug(const std::optional<std::string>& id) {
  if (!id) return "None";
  std::string quoted;
  for (char c : *id) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Some(\"" + peer_text(quoted) + "\")";
}

// Pushes on a thread of its own: the tick hands over its frame and goes on, and a frame the
// output has not taken yet is replaced by the newer one. A failed push is reported at the next
// hand-over. A frame handed over by `hand_over` changes places with a buffer the output is
// done with, so three buffers go round and nothing is copied.
class HandoffOutput final : public VcamOutput {
 public:
  explicit HandoffOutput(std::unique_ptr<VcamOutput> inner) : shared_(std::make_shared<Shared>()) {
    shared_->inner = std::move(inner);
    direct_show_ = shared_->inner->is_direct_show();
    wanted_ = shared_->inner->wanted_size();
    auto thread = spawn_named_thread("vcam-out", [shared = shared_] { work(*shared); });
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      shared_->error = "output thread: " + thread.error();
      shared_->finished = true;
    }
  }

  ~HandoffOutput() override {
    std::unique_lock lock(shared_->mutex);
    shared_->stop = true;
    shared_->wake.notify_all();
    // A push stuck in the output keeps its thread; it ends (and drops the output) by itself.
    bool done = shared_->wake.wait_for(lock, kHandoffStopWait, [&] { return shared_->finished; });
    lock.unlock();
    if (!thread_.joinable()) return;
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  bool is_direct_show() const override { return direct_show_; }
  std::pair<uint32_t, uint32_t> wanted_size() const override { return wanted_; }

  std::expected<void, std::string> push(const VcamFrame& frame, bool live) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->error) return std::unexpected(*shared_->error);
    shared_->pending.width = frame.width;
    shared_->pending.height = frame.height;
    shared_->pending.bytes.assign(frame.bytes.begin(), frame.bytes.end());
    queued(live);
    return {};
  }

  // `frame` afterwards holds an earlier frame's buffer, of no particular content.
  std::expected<void, std::string> hand_over(VcamFrame& frame, bool live) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->error) return std::unexpected(*shared_->error);
    std::swap(shared_->pending, frame);
    queued(live);
    return {};
  }

  uint8_t connected() const override { return shared_->connected.load(); }
  uint64_t dropped() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->dropped;
  }

 private:
  void queued(bool live) {
    if (shared_->has_pending) ++shared_->dropped;
    shared_->pending_live = live;
    shared_->has_pending = true;
    shared_->wake.notify_all();
  }

  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    VcamFrame pending;
    bool pending_live = false;
    bool has_pending = false;
    bool stop = false;
    bool finished = false;
    uint64_t dropped = 0;
    std::optional<std::string> error;
    std::atomic<uint8_t> connected{0};
    std::unique_ptr<VcamOutput> inner;
  };

  static void work(Shared& s) {
    VcamFrame working;
    std::unique_lock lock(s.mutex);
    while (true) {
      s.wake.wait(lock, [&] { return s.stop || s.has_pending; });
      if (s.stop) break;
      std::swap(working, s.pending);
      bool live = s.pending_live;
      s.has_pending = false;
      lock.unlock();
      auto pushed = s.inner->push(working, live);
      uint8_t connected = pushed ? s.inner->connected() : 0;
      lock.lock();
      s.connected.store(connected);
      if (!pushed && !s.error) s.error = pushed.error();
    }
    lock.unlock();
    s.inner.reset();
    lock.lock();
    s.finished = true;
    s.wake.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  NamedThread thread_;
  bool direct_show_ = false;
  std::pair<uint32_t, uint32_t> wanted_;
};

// The camera that lives as long as this session, created through the camera library.
void attach_session_camera(RingOutput& ring, const CameraInstall& install) {
  auto path = (std::filesystem::path(install.dir) / kCameraLibraryFile).string();
  auto library = platform::load_dynamic_library(path);
  if (!library) return;
  using Create = int32_t (*)(int32_t, void**);
  using Close = void (*)(void*);
  auto create = reinterpret_cast<Create>((*library)->symbol("TolveraCameraCreate"));
  auto close = reinterpret_cast<Close>((*library)->symbol("TolveraCameraClose"));
  if (create == nullptr || close == nullptr) return;
  void* camera = nullptr;
  int32_t result = create(0, &camera);
  if (result < 0 || camera == nullptr) {
    log::warn(kSinkLog, "[vcam] session camera: 0x{:08X}", static_cast<uint32_t>(result));
    return;
  }
  ring.set_session_camera(std::move(*library), close, camera);
}

OutputOpen open_direct_show(const CameraInstall& install) {
  auto path = (std::filesystem::path(install.dir) / "x64" / kDsCamLibraryFile).string();
  auto opened = DsCamOutput::open(path);
  if (opened) return std::unique_ptr<VcamOutput>(std::move(*opened));
  OutputFailure failure;
  switch (opened.error()) {
    case DsOpenError::Load:
      failure = {"LoadLibrary " + path, VcamState::Error, {"failed", "V-VC04"}};
      break;
    case DsOpenError::Export:
      failure = {"dscam exports", VcamState::Error, {"failed", "V-VC04"}};
      break;
    case DsOpenError::Busy:
      failure = {"busy", VcamState::Busy, {"busy", "V-VC04"}};
      break;
  }
  log::warn(kLog, "[vcam] dscam: {}", failure.text);
  return std::unexpected(std::move(failure));
}

}  // namespace

OutputOpen open_vcam_output(CameraSystem& system, const CameraSupport& support,
                            std::shared_ptr<platform::Clock> clock) {
  std::optional<CameraInstall> install = system.install_record();
  if (!install) {
    return std::unexpected(OutputFailure{"missing", VcamState::Error, {"missing", "V-VC01"}});
  }
  switch (support.backend) {
    case Backend::Mf: {
      auto ring = std::make_unique<RingOutput>(std::move(clock));
      if (install->mode == "session") attach_session_camera(*ring, *install);
      return std::unique_ptr<VcamOutput>(std::move(ring));
    }
    case Backend::Dshow:
      return open_direct_show(*install);
    default: {
      // The loopback device and its kind are the system side's.
      auto opened = system.open_system_output(*install);
      if (opened) return std::move(*opened);
      log::warn(kLog, "[vcam] output: {}", opened.error());
      return std::unexpected(OutputFailure{opened.error(), VcamState::Error, {"failed", "V-VC04"}});
    }
  }
}

WebcamFailure map_webcam_error(std::string_view text, bool privacy_denied) {
  const WebcamFailure privacy{VcamState::Privacy, {"privacy", "V-VC05"}};
  const WebcamFailure in_use{VcamState::Error, {"inUse", "V-VC09"}};
  if (privacy_denied) return privacy;
  std::string upper = ascii_upper(text);
  auto has = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
  if (has("80070005") || has("ACCESSDENIED") || has("ACCESS IS DENIED")) return privacy;
  if (text == "noCamera") return {VcamState::NoCamera, {"noCamera", "V-VC08"}};
  if (has("C00D3704") || has("C00D3EA3") || has("C00D36B3") || has("IN USE") || has("BEING USED") ||
      text == "timeout") {
    return in_use;
  }
  return {VcamState::Error, {"failed", "V-VC04"}};
}

VcamProducer::VcamProducer(ProducerDeps deps)
    : deps_(std::move(deps)),
      shared_(*deps_.shared),
      placeholder_(make_placeholder()),
      composition_(deps_.clock->now()) {
  if (!deps_.face_clock) deps_.face_clock = [] { return static_cast<int64_t>(vcam_clock_ms()); };
  if (!deps_.open_output) {
    deps_.open_output = [system = deps_.system, clock = deps_.clock](const CameraSupport& s) {
      return open_vcam_output(*system, s, clock);
    };
  }
  TimePoint now = deps_.clock->now();
  last_install_check_ = now - 10s;
  last_webcam_attempt_ = now - 10s;
  webcam_opened_at_ = now;
  stats_at_ = now;
  fps_window_start_ = now;
  deadline_ = now;
}

VcamProducer::~VcamProducer() {
  stop();
}

uint64_t VcamProducer::frames_dropped() const {
  auto* handoff = dynamic_cast<HandoffOutput*>(output_.get());
  return handoff ? handoff->dropped() : 0;
}

void VcamProducer::refresh_avatars() {
  uint64_t generation = shared_.generation.load();
  if (generation == seen_counter_) return;
  std::pair<bool, bool> ready = shared_.own_avatar.with([&](const auto& own) {
    bool bank = shared_.bank_avatar.with([](const auto& b) { return b.has_value(); });
    return std::pair(own.has_value(), bank);
  });
  vcam_update_status(shared_, [&ready](VcamStatus& s) {
    s.avatar_ready = ready.first;
    s.bank_ready = ready.second;
  });
  seen_counter_ = generation;
}

void VcamProducer::check_reopen() {
  if (!shared_.reopen_output.exchange(false)) return;
  output_.reset();
  last_install_check_ = deps_.clock->now() - 10s;
  CameraSupport support = deps_.system->support_status();
  vcam_update_status(shared_, [&support](VcamStatus& s) {
    s.installed = support.installed;
    s.backend = support.backend;
  });
}

void VcamProducer::open_output_if_due() {
  TimePoint now = deps_.clock->now();
  if (output_ || now - last_install_check_ <= kOutputRetry) return;
  last_install_check_ = now;
  CameraSupport support = deps_.system->support_status();
  if (!support.installed) {
    vcam_update_status(shared_, [&support](VcamStatus& s) {
      s.installed = false;
      VcamState state = support.needs_approval ? VcamState::NeedsApproval : VcamState::NotInstalled;
      // An error belongs to the state it was raised in, such as a webcam's before the camera's
      // device went away; an install's failure shown with this state stays.
      if (s.state != state) s.error.reset();
      s.state = state;
    });
    return;
  }
  log::info(kLog, "[vcam] opening the output ({})",
            kBackendLog[static_cast<size_t>(support.backend)]);
  OutputOpen opened = deps_.open_output(support);
  if (!opened) {
    const OutputFailure& failure = opened.error();
    vcam_update_status(shared_, [&](VcamStatus& s) {
      s.installed = support.installed;
      s.state = failure.state;
      s.error = failure.error;
    });
    return;
  }
  log::info(kLog, "[vcam] output open");
  output_ = std::make_unique<HandoffOutput>(std::move(*opened));
  vcam_update_status(shared_, [&support](VcamStatus& s) {
    s.installed = true;
    s.backend = support.backend;
    if (s.error && (s.error->code == "busy" || s.error->code == "missing")) s.error.reset();
  });
}

EffectiveSource VcamProducer::effective_source(const Prefs& prefs) {
  return shared_.own_avatar.with([&](const auto& own) {
    bool bank = shared_.bank_avatar.with([](const auto& b) { return b.has_value(); });
    switch (prefs.source) {
      case VcamSource::OwnAvatar:
        return own ? EffectiveSource::OwnAvatar : EffectiveSource::Webcam;
      case VcamSource::BankAvatar:
        return bank ? EffectiveSource::BankAvatar : EffectiveSource::Webcam;
      case VcamSource::Camera:
        break;
    }
    return EffectiveSource::Webcam;
  });
}

void VcamProducer::stop_webcam() {
  if (!capture_) return;
  webcam_capture_stop(std::move(*capture_), deps_.webcam_timing);
  capture_.reset();
}

void VcamProducer::manage_webcam(const Prefs& prefs, bool webcam_wanted) {
  if (!webcam_wanted) {
    stop_webcam();
    attempted_camera_.reset();
    compose_drop_webcam(composition_);
    return;
  }
  bool same = attempted_camera_ && *attempted_camera_ == prefs.camera_id;
  if (capture_ && same && !capture_->shared->ended.load()) return;
  if (same && deps_.clock->now() - last_webcam_attempt_ <= kWebcamRetry) return;
  open_webcam(prefs.camera_id);
}

void VcamProducer::open_webcam(const std::optional<std::string>& id) {
  stop_webcam();
  attempted_camera_ = id;
  last_webcam_attempt_ = deps_.clock->now();
  vcam_update_status(shared_, [](VcamStatus& s) {
    if (!s.error) s.state = VcamState::Starting;
  });
  log::info(kLog, "[vcam] opening the webcam {}", id_debug(id));
  std::expected<WebcamCapture, std::string> started = std::unexpected(std::string("noCamera"));
  if (deps_.webcams) started = webcam_capture_start(deps_.webcams, id, deps_.webcam_timing);
  if (started) {
    log::info(kLog, "[vcam] webcam open");
    webcam_opened_at_ = deps_.clock->now();
    capture_ = std::move(*started);
    return;
  }
  log::warn(kLog, "[vcam] webcam: {}", started.error());
  WebcamFailure failure = map_webcam_error(started.error(), deps_.system->webcam_privacy_denied());
  vcam_update_status(shared_, [&failure](VcamStatus& s) {
    s.state = failure.state;
    s.error = failure.error;
  });
}

void VcamProducer::watch_no_image() {
  if (!capture_ || capture_->shared->frames_decoded.load() != 0) return;
  bool ended = capture_->shared->ended.load();
  auto since = deps_.clock->now() - webcam_opened_at_;
  if (!ended && since <= kNoImageGrace) return;
  log::warn(kLog, "[vcam] webcam: no image after {}s (failed {})",
            std::chrono::duration<double>(since).count(), ended);
  WebcamFailure failure = deps_.system->webcam_privacy_denied()
                              ? WebcamFailure{VcamState::Privacy, {"privacy", "V-VC05"}}
                              : WebcamFailure{VcamState::Error, {"inUse", "V-VC09"}};
  vcam_update_status(shared_, [&failure](VcamStatus& s) {
    s.state = failure.state;
    s.error = failure.error;
  });
  stop_webcam();
  last_webcam_attempt_ = deps_.clock->now();
}

void VcamProducer::push() {
  if (!output_) {
    attached_ = false;
    return;
  }
  // The composed frame is handed over without a copy (the next tick composes it afresh); the
  // placeholder stays and is copied.
  auto* handoff = dynamic_cast<HandoffOutput*>(output_.get());
  auto pushed = live_ && handoff != nullptr ? handoff->hand_over(frame_, true)
                                            : output_->push(live_ ? frame_ : placeholder_, live_);
  if (pushed) {
    attached_ = output_->connected() == 1;
    ++pushed_;
    return;
  }
  log::warn(kLog, "[vcam] push: {}", pushed.error());
  output_.reset();
  attached_ = false;
}

void VcamProducer::statistics(bool enabled, bool webcam_composed) {
  TimePoint now = deps_.clock->now();
  if (webcam_composed) {
    double rounded = std::round(composition_.current_delay);
    reported_delay_ms_ = static_cast<uint32_t>(std::clamp(rounded, 0.0, 4294967295.0));
    reported_target_ms_ = composition_.target_delay;
  }
  if (now - stats_at_ < kStatsEvery && now - fps_window_start_ < kStatsEvery) return;
  double window = std::max(std::chrono::duration<double>(now - fps_window_start_).count(), 0.001);
  float rate = std::round(static_cast<float>(pushed_) / static_cast<float>(window));
  auto fps = static_cast<uint32_t>(std::clamp(static_cast<double>(rate), 0.0, 4294967295.0));
  stats_at_ = now;
  fps_window_start_ = now;
  struct Facts {
    VcamProducer* self;
    uint32_t fps;
    bool enabled;
  } facts{this, fps, enabled};
  vcam_update_status(shared_, [f = &facts](VcamStatus& s) {
    VcamProducer& p = *f->self;
    s.in_use = p.attached_;
    s.delay_ms = p.reported_delay_ms_;
    s.delay_target_ms = p.reported_target_ms_;
    if (p.live_) {
      s.fps = f->fps;
      if (p.output_ && s.installed) {
        s.state = VcamState::Live;
        s.error.reset();
      }
    } else {
      s.fps = 0;
      if (p.output_ && s.installed && !f->enabled) {
        s.state = VcamState::Off;
        s.error.reset();
      }
    }
  });
  pushed_ = 0;
}

void VcamProducer::pace() {
  deadline_ += std::chrono::microseconds(1'000'000 / frame_rate_);
  TimePoint now = deps_.clock->now();
  if (now < deadline_) {
    deps_.clock->sleep_for(deadline_ - now);
  } else {
    if (now > deadline_) ++deadline_misses_;
    deadline_ = now;  // lost time is not caught up
  }
}

bool VcamProducer::step() {
  if (stopped_) return false;
  if (shared_.quit.load()) {
    stop();
    return false;
  }
  shared_.prefs.with([this](const Prefs& p) {
    prefs_.enabled = p.enabled;
    prefs_.source = p.source;
    prefs_.camera_id = p.camera_id;
  });
  refresh_avatars();
  check_reopen();
  open_output_if_due();
  EffectiveSource source = effective_source(prefs_);
  bool serving = prefs_.enabled && output_ != nullptr;
  manage_webcam(prefs_, serving && source == EffectiveSource::Webcam);
  watch_no_image();
  ComposeClock clock{platform::unix_time_ms(*deps_.clock), deps_.clock->now(), deps_.face_clock()};
  frame_rate_ = serving ? 30 : 2;
  live_ = serving && compose_frame(composition_, shared_, source, capture_ ? &*capture_ : nullptr,
                                   clock, frame_);
  compose_refresh_preview(composition_, shared_, live_ ? &frame_ : nullptr, clock.now);
  if (live_) compose_draw_overlay(shared_, frame_);
  push();
  statistics(prefs_.enabled, serving && source == EffectiveSource::Webcam);
  pace();
  return true;
}

void VcamProducer::run() {
  while (step()) {
  }
}

void VcamProducer::stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_webcam();
  output_.reset();
  compose_drop_webcam(composition_);
}

void vcam_producer_loop(ProducerDeps deps) {
  log::info(kLog, "[vcam] producer started");
  VcamProducer producer(std::move(deps));
  producer.run();
}

std::optional<NamedThread> vcam_producer_start_once(ProducerDeps deps) {
  if (deps.shared->producer_started.exchange(true)) return std::nullopt;
  // A thread that cannot be made leaves the flag set: no second attempt.
  auto thread =
      spawn_named_thread("vcam", [deps = std::move(deps)]() mutable { vcam_producer_loop(deps); });
  if (!thread) return std::nullopt;
  return std::move(*thread);
}

}  // namespace tolvera
