#include "engine/vcam/sink.hpp"

#include <array>

#include "platform/log.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLog = "tolvera_translate_lib::vcam::sink::win";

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

}  // namespace tolvera
