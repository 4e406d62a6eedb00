#include "engine/vcam/sink.hpp"

#include <array>

#include "platform/log.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLog = "tolvera_translate_lib::vcam::sink::win";
constexpr std::string_view kV4l2Log = "tolvera_translate_lib::vcam::sink::linux";

// Maps a ring and checks its header; kind None (with the warning for a header we refuse)
// otherwise.
RingMapping map_ring(std::unique_ptr<platform::SharedMemory> memory, RingKind kind) {
  RingMapping ring;
  if (memory->size() < ring::kMappingSize) return ring;
  auto header = ring_header_init(memory->data());
  if (!header) {
    log::warn(kLog, "[vcam] ring: {}", ring_error_text(header.error()));
    return ring;
  }
  ring.memory = std::move(memory);
  ring.view = *header;
  ring.kind = kind;
  return ring;
}

bool consumer_fresh(const RingView& view, int64_t now) {
  int64_t heartbeat = view.i64(ring::kConsumerHeartbeat);
  return view.u32(ring::kRequestWidth) != 0 && heartbeat > 0 && now - heartbeat < ring::kStale100ns;
}

}  // namespace

std::string camera_support_code(uint8_t kind) {
  static constexpr std::array<const char*, 8> kCodes = {"V-VC01", "V-VC02", "V-VC03", "V-VC04",
                                                        "V-VC05", "V-VC06", "V-VC07", "V-VC08"};
  return kind < kCodes.size() ? kCodes[kind] : "V-VC04";
}

RingMapping ring_open(bool allow_create) {
  if (auto global = platform::shared_memory_open(ring::kGlobalName)) {
    return map_ring(std::move(*global), RingKind::Global);
  }
  if (!allow_create) return {};
  auto local = platform::shared_memory_create(ring::kLocalName, ring::kMappingSize, false);
  if (!local) return {};
  return map_ring(std::move(*local), RingKind::Local);
}

void ring_release(RingMapping& ring) {
  ring.memory.reset();
  ring.view = {};
  ring.kind = RingKind::None;
}

RingOutput::RingOutput(std::shared_ptr<platform::Clock> clock)
    : clock_(std::move(clock)), ring_(ring_open(true)), last_open_attempt_(clock_->now()) {}

RingOutput::~RingOutput() {
  ring_release(ring_);
  if (session_close_ != nullptr) session_close_(session_camera_);
  session_library_.reset();
}

void RingOutput::set_session_camera(std::unique_ptr<platform::DynamicLibrary> library,
                                    void (*close)(void*), void* camera) {
  session_library_ = std::move(library);
  session_close_ = close;
  session_camera_ = camera;
}

std::pair<uint32_t, uint32_t> RingOutput::wanted_size() const {
  if (ring_.kind == RingKind::None || !consumer_fresh(ring_.view, unix_time_100ns(*clock_))) {
    return {ring::kMaxWidth, ring::kMaxHeight};
  }
  return {ring_.view.u32(ring::kRequestWidth), ring_.view.u32(ring::kRequestHeight)};
}

std::expected<void, std::string> RingOutput::push(const VcamFrame& frame, bool live) {
  auto now = clock_->now();
  if (ring_.kind != RingKind::Global &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_open_attempt_).count() >
          1000) {
    last_open_attempt_ = now;
    RingMapping global = ring_open(false);
    if (global.kind == RingKind::Global) {
      ring_release(ring_);
      ring_ = std::move(global);
    } else if (ring_.kind == RingKind::None) {
      // A held Local ring is kept until the Global one can be opened.
      ring_ = ring_open(true);
    }
  }
  if (ring_.kind == RingKind::None) return std::unexpected(std::string("ring unavailable"));
  return ring_write_frame(ring_.view, frame, live, *clock_, scratch_);
}

uint8_t RingOutput::connected() const {
  if (ring_.kind == RingKind::None) return 2;
  return consumer_fresh(ring_.view, unix_time_100ns(*clock_)) ? 1 : 0;
}

std::expected<std::unique_ptr<DsCamOutput>, DsOpenError> DsCamOutput::open(
    const std::string& path) {
  auto library = platform::load_dynamic_library(path);
  if (!library) return std::unexpected(DsOpenError::Load);
  auto create = reinterpret_cast<void* (*)(int, int, float)>((*library)->symbol("dsCreateCamera"));
  std::unique_ptr<DsCamOutput> out(new DsCamOutput);
  out->send_frame_ =
      reinterpret_cast<void (*)(void*, const uint8_t*)>((*library)->symbol("dsSendFrame"));
  out->delete_camera_ = reinterpret_cast<void (*)(void*)>((*library)->symbol("dsDeleteCamera"));
  out->is_connected_ = reinterpret_cast<bool (*)(void*)>((*library)->symbol("dsIsConnected"));
  if (create == nullptr || out->send_frame_ == nullptr || out->delete_camera_ == nullptr ||
      out->is_connected_ == nullptr) {
    return std::unexpected(DsOpenError::Export);
  }
  out->camera_ = create(1280, 720, 30.0f);
  if (out->camera_ == nullptr) return std::unexpected(DsOpenError::Busy);
  out->library_ = std::move(*library);
  return out;
}

DsCamOutput::~DsCamOutput() {
  // The camera goes before its library is unloaded.
  if (camera_ != nullptr) delete_camera_(camera_);
  library_.reset();
}

std::expected<void, std::string> DsCamOutput::push(const VcamFrame& frame, bool /*live*/) {
  std::vector<uint8_t> image = bgra_to_bgr24(frame_scale_cover(frame, width_, height_));
  send_frame_(camera_, image.data());
  return {};
}

uint8_t DsCamOutput::connected() const {
  return is_connected_(camera_) ? 1 : 0;
}

V4l2Output::V4l2Output(std::shared_ptr<platform::VideoOutputs> devices,
                       std::shared_ptr<platform::Clock> clock, IdleCardRenderer idle_card)
    : devices_(std::move(devices)), clock_(std::move(clock)), idle_card_(std::move(idle_card)) {}

V4l2Output::~V4l2Output() {
  if (!device_ || idle_bytes_.empty()) return;
  if (auto written = device_->write_frame(idle_bytes_); !written)
    log::warn(kV4l2Log, "[vcam] v4l2: the idle card: {}", written.error());
}

std::pair<uint32_t, uint32_t> V4l2Output::wanted_size() const {
  if (!device_) return {1280, 720};
  return {format_.width, format_.height};
}

uint8_t V4l2Output::connected() const {
  if (!device_) return 2;
  return readers_.value_or(0) > 0 ? 1 : 0;
}

void V4l2Output::convert(const VcamFrame& frame, std::vector<uint8_t>& out) {
  frame_scale_cover_into(frame, format_.width, format_.height, scaled_);
  out.resize(format_.frame_bytes);
  if (format_.pixel_format == "NV12") {
    bgra_to_nv12_into(scaled_, out);
  } else {
    bgra_to_yuyv_into(scaled_, format_.bytes_per_line, out);
  }
}

std::expected<void, std::string> V4l2Output::open_device(platform::Clock::TimePoint now) {
  if (last_open_attempt_ && now - *last_open_attempt_ < std::chrono::seconds(1)) {
    return std::unexpected(last_error_);
  }
  last_open_attempt_ = now;
  for (const auto& info : devices_->list()) {
    if (info.label != kLoopbackCameraLabel) continue;
    auto opened = devices_->open(info.path, 1280, 720);
    if (!opened) {
      last_error_ = opened.error();
      return std::unexpected(last_error_);
    }
    device_ = std::move(*opened);
    format_ = device_->format();
    next_due_.reset();
    readers_.reset();
    log::info(kV4l2Log, "[vcam] v4l2: {} {} {}x{}", info.path, format_.pixel_format, format_.width,
              format_.height);
    idle_bytes_.clear();
    if (idle_card_) {
      convert(idle_card_(format_.width, format_.height), idle_bytes_);
      // Without the driver's timeout frame a crash still leaves the last picture; the card
      // is written at every orderly close all the same.
      if (auto set = device_->set_idle_frame(idle_bytes_, kIdleTimeoutMs); !set)
        log::warn(kV4l2Log, "[vcam] v4l2: no timeout frame: {}", set.error());
    }
    return {};
  }
  last_error_ = "no loopback device labelled Tolvera Camera";
  return std::unexpected(last_error_);
}

// A frame is due once its slot has come, with a quarter slot to spare for a producer that
// runs at the same rate with some jitter; a producer that fell behind starts a new schedule.
bool V4l2Output::due(platform::Clock::TimePoint now) {
  constexpr auto kPeriod = std::chrono::duration_cast<platform::Clock::Duration>(
      std::chrono::nanoseconds(1'000'000'000 / kFps));
  if (next_due_ && now + kPeriod / 4 < *next_due_) return false;
  next_due_ = next_due_ && now - *next_due_ < kPeriod ? *next_due_ + kPeriod : now + kPeriod;
  return true;
}

std::expected<void, std::string> V4l2Output::push(const VcamFrame& frame, bool /*live*/) {
  auto now = clock_->now();
  if (!device_) {
    if (auto opened = open_device(now); !opened) return opened;
  }
  if (!due(now)) return {};
  convert(frame, bytes_);
  auto written = device_->write_frame(bytes_);
  if (!written) {
    // The next push looks for the device again a second from now.
    device_.reset();
    last_open_attempt_ = now;
    last_error_ = written.error();
    log::warn(kV4l2Log, "[vcam] v4l2: {}", last_error_);
    return std::unexpected(last_error_);
  }
  readers_ = device_->readers();
  return {};
}

}  // namespace tolvera
