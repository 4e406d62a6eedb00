#pragma once
// The lip-sync lanes of the camera's talking avatar: each sentence's translated voice is
// forwarded to the face service and held back until its first mouth frame says when the
// mouth starts, so voice and lips leave together; a face that is late never holds the voice
// past `max_wait_ms`. The sentence hooks the translation session calls live in
// engine/session/lanes.*; this is the rest: the release pass, frames, attach and detach,
// the flush to the face session and the playback queues, and the face status.
//
// Thread contract: the translation session and the face session call in from runtime
// threads. Five locks (lanes = FaceLanes::mutex, sender, spares, outputs, video) are never
// nested; batches are built under the lanes lock and flushed with no lock held; `report` and
// `frame_sink` are called with no lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/player.hpp"
#include "base/rt/unbounded.hpp"
#include "base/sync.hpp"
#include "engine/session/lanes.hpp"
#include "engine/vcam/state.hpp"

namespace tolvera {

// The face as the camera status shows it.
using FaceLinkState = FaceState;
using FaceLinkVideo = FaceVideo;
std::string_view face_link_state_name(FaceLinkState state);

// One WebSocket message to the face service.
struct FaceOutgoing {
  bool binary = false;
  std::string data;
};
using FaceSender = rt::UnboundedSender<FaceOutgoing>;

// The wire form of a lane message ("lane_start"/"lane_end" texts, "VF" voice chunks) written
// over `out`, reusing its storage.
void face_lane_message_encode(const LaneMessage& message, FaceOutgoing& out);

struct FaceLanesWiring {
  // The camera's millisecond clock.
  std::function<int64_t()> clock;
  // Publishes the face status (the camera status and its frame queue).
  std::function<void(FaceLinkState, FaceLinkVideo)> report;
  // Queues a shown frame (JPEG bytes) for the producer at its due time.
  std::function<void(std::span<const uint8_t> jpeg, int64_t due_ms)> frame_sink;
};

struct FrameVerdict {
  bool show = false;
  int64_t due_ms = 0;
};

class VcamFaceLanes final : public FaceLanes {
 public:
  explicit VcamFaceLanes(FaceLanesWiring wiring);

  int64_t now_ms() override;
  void release_due(int64_t now, LaneFlush& out) override TOLVERA_REQUIRES(mutex);
  void flush(const LaneFlush& batch) override;

  void release_all(LaneFlush& out) TOLVERA_REQUIRES(mutex);
  FrameVerdict on_frame(uint32_t seq, uint32_t frame_offset_ms);
  void attach(int64_t offset_ms, uint32_t lat_ms, uint32_t max_wait_ms, FaceSender sender);
  void detach();
  // A batch of the release pass at the clock's now, flushed. Returns when the next pass has
  // anything to release (the clock's milliseconds), none while no sentence holds voice.
  std::optional<int64_t> release_tick();
  // The earliest scheduled start or end of a wait among the sentences still holding voice.
  std::optional<int64_t> next_release_ms() const TOLVERA_REQUIRES(mutex);

  void set_state(FaceLinkState state);
  void set_video(FaceLinkVideo video);
  void set_outputs(std::vector<PlaybackQueuePtr> outputs);
  void push_frame(std::span<const uint8_t> jpeg, int64_t due_ms) const;
  // The face session hands back the storage of each message it wrote, for the next one.
  void recycle(std::string&& data);
  FaceLinkState state() const;
  FaceLinkVideo video() const;
  // The last lane number given out.
  uint32_t counter_now();

  // Timing values, as the last attach set them.
  int64_t offset_ms TOLVERA_GUARDED_BY(mutex) = 0;
  uint32_t lat_ms TOLVERA_GUARDED_BY(mutex) = 600;
  uint32_t max_wait_ms TOLVERA_GUARDED_BY(mutex) = 600;
  uint32_t late_run TOLVERA_GUARDED_BY(mutex) = 0;
  std::vector<uint32_t> delay_samples TOLVERA_GUARDED_BY(mutex);  // oldest first, at most 9

 private:
  uint32_t lead_ms() const TOLVERA_REQUIRES(mutex);
  FaceOutgoing take_spare();

  FaceLanesWiring wiring_;
  mutable Mutex senderMutex_;
  std::optional<FaceSender> sender_ TOLVERA_GUARDED_BY(senderMutex_);
  Mutex outputsMutex_;
  std::vector<PlaybackQueuePtr> outputs_ TOLVERA_GUARDED_BY(outputsMutex_);
  Mutex sparesMutex_;
  std::vector<std::string> spares_ TOLVERA_GUARDED_BY(sparesMutex_);  // capacity fixed at start
  mutable Mutex videoMutex_;
  FaceLinkState state_ TOLVERA_GUARDED_BY(videoMutex_) = FaceLinkState::Off;
  FaceLinkVideo video_ TOLVERA_GUARDED_BY(videoMutex_) = FaceLinkVideo::Ok;
};

}  // namespace tolvera
