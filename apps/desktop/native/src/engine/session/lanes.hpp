#pragma once
// The engine's side of lip-sync: the hooks through which a translation session feeds the
// camera pipeline's lanes (sentence start and end, voice, session reset). The lanes
// themselves (release timing, face-service traffic, output queues) belong to the camera
// pipeline, which implements FaceLanes (engine/vcam/face_sync.hpp).
//
// Thread contract: hooks run on the session's strand; sentence state is touched only under
// FaceLanes::mutex; flush() is called with no lock held. Batches are built in the calling
// thread's reusable LaneBatch, so steady voice allocates nothing.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <vector>

#include "base/sync.hpp"
#include "engine/server_message.hpp"

namespace tolvera {

struct LaneMessage {
  enum class Kind { Start, End, Voice };
  Kind kind;
  uint32_t seq = 0;  // Voice: the low 16 bits
  bool cancel = false;
  uint32_t offset_ms = 0;
  // Voice: the chunk as the caller handed it in; valid until the batch is flushed.
  std::span<const uint8_t> bytes;
};

// What the lanes report once the batch leaves the lock: a sentence's mouth on time or its
// voice alone, and the switch to (and back from) showing only the idle loop.
struct LaneEvent {
  enum class Kind : uint32_t { OnTime, Late, Fallback, Restored };
  Kind kind;
  uint32_t seq = 0;
  uint32_t delay_ms = 0;
};

struct LaneFlush {
  std::vector<LaneMessage> messages;
  std::vector<uint8_t> released_voice;
  std::vector<LaneEvent> events;
  // Empties the batch and keeps its storage.
  void clear();
};

// The calling thread's batch for one lane operation, empty on entry and emptied on exit so
// its storage serves the next operation; an operation nested in another's flush gets a batch
// of its own.
class LaneBatch {
 public:
  LaneBatch();
  ~LaneBatch();
  LaneBatch(const LaneBatch&) = delete;
  LaneBatch& operator=(const LaneBatch&) = delete;
  LaneFlush& operator*() { return *batch_; }
  LaneFlush* operator->() { return batch_; }

 private:
  LaneFlush* batch_;
  std::unique_ptr<LaneFlush> own_;
};

struct LaneSentence {
  bool started = false;
  int64_t started_ms = 0;
  std::vector<uint8_t> held;
  double voice_ms = 0;
  uint32_t seq = 0;
  bool released = false;
  bool release_at_once = false;
  bool ended = false;
  std::optional<int64_t> start_at_ms;  // when the held voice goes out
  bool late = false;                   // released without a frame in time
  bool frame_seen = false;
};

class FaceLanes {
 public:
  virtual ~FaceLanes() = default;
  virtual int64_t now_ms() = 0;
  // With `mutex` held: adds the sentences due for release at `now` to `out`.
  virtual void release_due(int64_t now, LaneFlush& out) TOLVERA_REQUIRES(mutex) = 0;
  // Without the lock: sends the messages, plays the released voice, reports the events.
  virtual void flush(const LaneFlush& batch) = 0;

  Mutex mutex;
  std::deque<LaneSentence> sentences TOLVERA_GUARDED_BY(mutex);  // oldest first
  uint32_t counter TOLVERA_GUARDED_BY(mutex) = 0;
  std::atomic<bool> fallback{false};
  std::atomic<bool> face_active{false};
  std::atomic<bool> lane_open{false};
};

void lanes_session_reset(FaceLanes& lanes);
// Acts on "audio_start" and "audio_end" only.
void lanes_server_event(FaceLanes& lanes, ServerKind kind);
void lanes_voice(FaceLanes& lanes, std::span<const uint8_t> bytes);

}  // namespace tolvera
