#include "ring_reader.hpp"

#include <atomic>
#include <chrono>
#include <cstring>

#include "idle_card.hpp"

namespace qcam {
namespace {

using namespace tolvera::ring;
using tolvera::RingView;
using tolvera::platform::SharedMemory;

// The map step's error when an existing mapping is smaller than the ring.
constexpr unsigned long kErrorInvalidParameter = 87;

class PlatformMappings final : public RingMappings {
 public:
  std::unique_ptr<SharedMemory> open(std::string_view name) override {
    auto memory = tolvera::platform::shared_memory_open(name);
    return memory ? std::move(*memory) : nullptr;
  }
  std::expected<std::unique_ptr<SharedMemory>, std::string> create(std::string_view name) override {
    auto memory = tolvera::platform::shared_memory_create(name, kMappingSize, false);
    if (!memory) return std::unexpected(memory.error().text);
    return std::move(*memory);
  }
};

uint32_t le32(const uint8_t* p, size_t at) {
  uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}

const char* state_text(int32_t state) {
  switch (state) {
    case 2:
      return "live";
    case 1:
      return "idle card (producer stale)";
    default:
      return "idle card (no ring)";
  }
}

}  // namespace

std::shared_ptr<RingMappings> SystemRingMappings() {
  return std::make_shared<PlatformMappings>();
}

RingEnv SystemRingEnv() {
  return {tolvera::platform::make_system_clock(), SystemRingMappings(), DebugOutput(),
          RenderIdleCard};
}

std::unique_ptr<SharedMemory> CreateRingMapping(RingMappings& mappings, std::string_view name,
                                                const LogSink& log) {
  // Access stays with the user's own processes (the platform creates it 0600).
  auto memory = mappings.create(name);
  if (!memory) {
    LogTo(log, "CreateFileMapping(%.*s) failed: %s", static_cast<int>(name.size()), name.data(),
          memory.error().c_str());
    return nullptr;
  }
  return std::move(*memory);
}

RingReader::RingReader(RingEnv env) : env_(std::move(env)) {}

uint64_t RingReader::TickMs() const {
  auto since = env_.clock->now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool RingReader::MappingWhole() const {
  return mapping_ != nullptr && mapping_->current_size() >= kMappingSize;
}

bool RingReader::Open() {
  uint64_t now = TickMs();
  if (view_.base != nullptr && !MappingWhole()) {
    // Another process shrank the object under the view: it is let go, never read, and a whole
    // ring is looked for again.
    LogTo(env_.log, "ring %s truncated to %zu bytes", on_global_ ? kGlobalName : kLocalName,
          mapping_->current_size());
    mapping_.reset();
    view_ = {};
    on_global_ = false;
    have_frame_ = false;
    last_seq_ = -1;
    next_open_attempt_ = 0;
  }
  bool held = view_.base != nullptr;
  if (held && on_global_) return true;
  if (now < next_open_attempt_) return held;
  next_open_attempt_ = now + (held ? 5000 : 1000);
  bool global = true;
  auto memory = env_.mappings->open(kGlobalName);
  if (!memory) memory = CreateRingMapping(*env_.mappings, kGlobalName, env_.log);
  if (!memory) {
    if (held) return true;
    global = false;
    memory = env_.mappings->open(kLocalName);
    if (!memory) memory = CreateRingMapping(*env_.mappings, kLocalName, env_.log);
    if (!memory) return false;
  }
  // Whatever the mapping says of itself, it is read as the ring only when it holds all of it.
  if (memory->size() < kMappingSize) {
    LogTo(env_.log, "MapViewOfFile failed: %lu", kErrorInvalidParameter);
    return held;
  }
  bool created = memory->created();
  mapping_ = std::move(memory);
  view_ = RingView{mapping_->data()};
  on_global_ = global;
  if (created) tolvera::ring_write_defaults(view_);
  LogTo(env_.log, "ring %s %s", global ? kGlobalName : kLocalName, created ? "created" : "opened");
  if (request_fourcc_ != 0) WriteRequest();
  return true;
}

bool RingReader::HeaderValid() const {
  return view_.base != nullptr && MappingWhole() && view_.u32_acquire(kMagic) == kMagicValue &&
         view_.u32(kVersionAt) == kVersion && view_.u32(kHeaderSizeAt) == kHeaderSize &&
         view_.u32(kSlotCountAt) == kSlotCount && view_.u32(kSlotStrideAt) == kSlotStride &&
         view_.u32(kSlotCapacityAt) == kSlotCapacity;
}

void RingReader::WriteRequest() const {
  view_.set_u32(kRequestWidth, request_width_);
  view_.set_u32(kRequestHeight, request_height_);
  view_.set_u32(kRequestFourcc, request_fourcc_);
  view_.set_u32(kRequestRate, request_fps_x100_);
}

void RingReader::BeginStream(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t fps_x100) {
  request_fourcc_ = fourcc;
  request_width_ = width;
  request_height_ = height;
  request_fps_x100_ = fps_x100;
  if (frame_copy_.size() < kSlotCapacity) frame_copy_.resize(kSlotCapacity, 0);
  if (incoming_.size() < kSlotCapacity) incoming_.resize(kSlotCapacity, 0);
  next_open_attempt_ = 0;
  Open();
  if (HeaderValid()) {
    WriteRequest();
    view_.set_i64_release(kConsumerHeartbeat, Now());
  }
  char code[4];
  std::memcpy(code, &fourcc, 4);
  LogTo(env_.log, "stream begin %.4s %ux%u fps_x100=%u", code, width, height, fps_x100);
}

void RingReader::EndStream() {
  if (request_fourcc_ != 0 && HeaderValid()) {
    view_.set_u32(kRequestWidth, 0);
    view_.set_u32(kRequestHeight, 0);
    view_.set_u32(kRequestFourcc, 0);
    view_.set_u32(kRequestRate, 0);
  }
  if (request_fourcc_ != 0) LogTo(env_.log, "stream end");
  request_fourcc_ = request_width_ = request_height_ = request_fps_x100_ = 0;
}

bool RingReader::SlotHeaderValid(const uint8_t* header) const {
  uint32_t w = le32(header, kSlotWidth), h = le32(header, kSlotHeight);
  uint32_t fourcc = le32(header, kSlotFourcc);
  uint64_t stride = le32(header, kSlotStrideField), bytes = le32(header, kSlotDataBytes);
  if (w < 1 || w > kMaxWidth || h < 1 || h > kMaxHeight) return false;
  uint64_t needed = 0;
  if (fourcc == kFourccNv12) {
    if (w % 2 != 0 || h % 2 != 0 || stride < w) return false;
    needed = stride * h * 3 / 2;
  } else if (fourcc == kFourccBgra) {
    if (stride < uint64_t{w} * 4) return false;
    needed = stride * h;
  } else {
    return false;
  }
  return needed <= kSlotCapacity && bytes >= needed && bytes <= kSlotCapacity &&
         bytes <= frame_copy_.size() && bytes <= incoming_.size();
}

bool RingReader::ReadNewest() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    last_attempts_ = attempt + 1;
    int64_t seq = view_.i64_acquire(kLatest);
    if (seq < 0) return false;
    uint8_t* slot = view_.slot(static_cast<uint32_t>(seq % kSlotCount));
    RingView s{slot};
    if (s.i64_acquire(kSlotCommit) != seq) continue;
    // The producer may be rewriting the slot: the header is copied field by field, atomically.
    uint8_t header[kSlotHeaderBytes];
    for (size_t at = 0; at < kSlotHeaderBytes; at += 8) {
      uint64_t v = s.u64(at);
      std::memcpy(header + at, &v, 8);
    }
    if (!SlotHeaderValid(header)) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (s.i64_acquire(kSlotBegin) == seq) return false;
      continue;
    }
    // Into the second buffer: a copy the producer overwrote meanwhile must not replace the
    // frame held for the samples to come.
    std::memcpy(incoming_.data(), slot + kSlotData, le32(header, kSlotDataBytes));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s.i64_acquire(kSlotBegin) != seq) continue;
    frame_copy_.swap(incoming_);
    std::memcpy(header + kSlotBegin, &seq, 8);
    std::memcpy(header + kSlotCommit, &seq, 8);
    std::memcpy(held_header_, header, sizeof header);
    last_seq_ = seq;
    have_frame_ = true;
    return true;
  }
  return false;
}

void RingReader::ReadFrame(const PlaneSet& destination) {
  int64_t now = Now();
  int32_t state = kNoRing;
  last_attempts_ = 0;
  if (Open() && HeaderValid()) {
    view_.set_i64_release(kConsumerHeartbeat, now);
    if (view_.u32(kRequestWidth) != request_width_ ||
        view_.u32(kRequestFourcc) != request_fourcc_) {
      WriteRequest();
    }
    int64_t heartbeat = view_.i64_acquire(kProducerHeartbeat);
    state = kIdle;
    if (heartbeat <= 0 || now - heartbeat > kStale100ns || heartbeat - now > kStale100ns) {
      have_frame_ = false;
      last_seq_ = -1;
    } else {
      int64_t latest = view_.i64_acquire(kLatest);
      if (latest >= 0 && latest != last_seq_ && !ReadNewest() && have_frame_) {
        view_.add_u64(kIdleFrames, 1);
      }
      if (have_frame_) {
        PlaneSet source{le32(held_header_, kSlotFourcc), le32(held_header_, kSlotWidth),
                        le32(held_header_, kSlotHeight), frame_copy_.data(),
                        le32(held_header_, kSlotStrideField)};
        if (source.fourcc == kFourccNv12) {
          source.plane1 = frame_copy_.data() + source.height * uint64_t(source.stride0);
          source.stride1 = source.stride0;
        }
        if (ScaleConvert(source, destination)) {
          view_.add_u64(kDeliveredFrames, 1);
          state = kLive;
        }
      }
    }
    if (state == kIdle) view_.add_u64(kIdleFrames, 1);
  }
  if (state != last_logged_state_) {
    LogTo(env_.log, "source state: %s", state_text(state));
    last_logged_state_ = state;
  }
  if (state != kLive) DeliverIdleCard(destination);
}

bool RingReader::DeliverIdleCard(const PlaneSet& destination) {
  const PlaneSet& d = destination;
  if (idle_.fourcc != d.fourcc || idle_.width != d.width || idle_.height != d.height) {
    std::vector<uint8_t> card;
    if (env_.render) env_.render(card, d.width, d.height, env_.log);
    card.resize(size_t{d.width} * d.height * 4, 0);
    idle_.bytes.assign(qcam_frame_bytes(d.fourcc, d.width, d.height), 0);
    ScaleConvert(PackedPlanes(kFourccBgra, d.width, d.height, card.data()),
                 PackedPlanes(d.fourcc, d.width, d.height, idle_.bytes.data()));
    idle_.fourcc = d.fourcc;
    idle_.width = d.width;
    idle_.height = d.height;
  }
  return ScaleConvert(PackedPlanes(idle_.fourcc, idle_.width, idle_.height, idle_.bytes.data()), d);
}

void RingReader::Close() {
  EndStream();
  mapping_.reset();
  view_ = {};
  on_global_ = false;
  idle_ = {};
  std::vector<uint8_t>().swap(frame_copy_);
  std::vector<uint8_t>().swap(incoming_);
  have_frame_ = false;
  last_seq_ = -1;
}

}  // namespace qcam
