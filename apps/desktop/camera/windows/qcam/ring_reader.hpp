#pragma once
// The frame ring's consumer inside the camera source: it asks the application (the producer)
// for a size and format, proves it is alive through a heartbeat, and turns the newest
// published frame into the pixels of one sample; without a live frame it delivers the idle
// card, so the camera always yields a picture.
//
// Threads: used only under the owning stream's lock, so it has no lock of its own. Across
// processes there is no lock: the slot's commit seq is checked before and its begin seq after
// the copy, with a full fence between. Nothing read from the ring is trusted for a size before
// it is checked against the slot's capacity, nor a byte of the view once the object has shrunk.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "platform/clock.hpp"
#include "platform/frame_ring.hpp"
#include "platform/ipc.hpp"
#include "scale_convert.hpp"

namespace qcam {

// The named mappings the reader opens or creates; the real ones are the platform's shared
// memory, tests give their own.
class RingMappings {
 public:
  virtual ~RingMappings() = default;
  virtual std::unique_ptr<tolvera::platform::SharedMemory> open(std::string_view name) = 0;
  // Creates the mapping of the ring's size, or opens one that exists (its created() says which).
  virtual std::expected<std::unique_ptr<tolvera::platform::SharedMemory>, std::string> create(
      std::string_view name) = 0;
};
std::shared_ptr<RingMappings> SystemRingMappings();

// Draws the idle card into a BGRA buffer of width x height (RenderIdleCard).
using IdleCardRenderer =
    std::function<bool(std::vector<uint8_t>&, uint32_t, uint32_t, const LogSink&)>;

struct RingEnv {
  std::shared_ptr<tolvera::platform::Clock> clock;
  std::shared_ptr<RingMappings> mappings;
  LogSink log;
  IdleCardRenderer render;
};
// The system clock, the platform's shared memory, the debugger output and the drawn card.
RingEnv SystemRingEnv();

// The named mapping, created when missing; none (logged) when it cannot be made.
std::unique_ptr<tolvera::platform::SharedMemory> CreateRingMapping(RingMappings& mappings,
                                                                   std::string_view name,
                                                                   const LogSink& log);

class RingReader {
 public:
  explicit RingReader(RingEnv env = SystemRingEnv());
  ~RingReader() { Close(); }
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // True when a view is held after the call. Tries again at most every second without a view,
  // every 5 s on the Local one, never once on the Global one.
  bool Open();
  void BeginStream(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t fps_x100);
  void EndStream();
  // Fills the destination with the newest ring frame, the held frame or the idle card.
  void ReadFrame(const PlaneSet& destination);
  bool DeliverIdleCard(const PlaneSet& destination);
  void Close();
  // How many slot reads the last ReadFrame tried (0 when it read none), for statistics.
  int LastReadAttempts() const { return last_attempts_; }

 private:
  enum State : int32_t { kNoRing = 0, kIdle = 1, kLive = 2 };
  // The object still holds the whole ring (none: no mapping).
  bool MappingWhole() const;
  bool HeaderValid() const;
  void WriteRequest() const;
  // Copies the newest slot into the frame copy; false when no attempt succeeded.
  bool ReadNewest();
  bool SlotHeaderValid(const uint8_t* header) const;
  int64_t Now() const { return tolvera::unix_time_100ns(*env_.clock); }
  uint64_t TickMs() const;

  RingEnv env_;
  std::unique_ptr<tolvera::platform::SharedMemory> mapping_;
  tolvera::RingView view_;
  bool on_global_ = false;
  uint64_t next_open_attempt_ = 0;
  uint32_t request_fourcc_ = 0, request_width_ = 0, request_height_ = 0, request_fps_x100_ = 0;
  std::vector<uint8_t> frame_copy_;  // the held frame
  std::vector<uint8_t> incoming_;    // the copy being made; swapped in once it proves whole
  uint8_t held_header_[tolvera::ring::kSlotHeaderBytes] = {};
  bool have_frame_ = false;
  int64_t last_seq_ = -1;
  struct IdleCache {
    std::vector<uint8_t> bytes;
    uint32_t fourcc = 0, width = 0, height = 0;
  } idle_;
  int32_t last_logged_state_ = -1;
  int last_attempts_ = 0;
};

}  // namespace qcam
