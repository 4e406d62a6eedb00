#pragma once
// One camera picture per producer tick: the webcam (with the output delay that lets the
// picture trail the translated voice), the catalogue avatar's due face frame or idle loop, or
// the user's own loop; then the due patch, the pages' preview and the overlay.
//
// Threads: the producer thread alone owns a `CompositionState`; the shared inputs come from
// `VcamShared`, one lock at a time (`face_frames` only while the due frames are moved out;
// the newest is decoded and scaled after; `overlay` while it is drawn). Once the buffers have
// their sizes, a tick allocates nothing.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/vcam/capture.hpp"
#include "engine/vcam/frame.hpp"
#include "engine/vcam/state.hpp"
#include "platform/clock.hpp"

namespace tolvera {

enum class EffectiveSource : uint8_t { Webcam, OwnAvatar, BankAvatar };

// The instants of one tick, read once by the producer.
struct ComposeClock {
  uint64_t wall_ms = 0;              // milliseconds since 1970 (output delay, patches)
  platform::Clock::TimePoint now{};  // monotonic (loops, preview)
  int64_t face_ms = 0;               // `vcam_clock_ms` (face frames)
};

// A picture that may be absent; its buffer is kept while absent so it is not made again.
struct HeldFrame {
  VcamFrame frame;
  bool present = false;
};

struct DelayedFrame {
  uint64_t at_ms = 0;
  uint64_t seq = 0;
  VcamFrame frame;  // 960 x 540
};

// The webcam history behind the output delay: quarter-area copies, oldest first, within a byte
// budget. Entries live in a fixed ring whose buffers are reused, until `clear` releases them.
class DelayQueue {
 public:
  static constexpr uint64_t kBudget = 134'217'728;
  static constexpr uint32_t kWidth = 960;
  static constexpr uint32_t kHeight = 540;
  static constexpr uint64_t kSpacingMs = 66;

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  uint64_t total_bytes() const { return total_; }
  // 0 is the oldest.
  const DelayedFrame& at(size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  // Adds `picture` cover-scaled to 960 x 540, then drops the oldest while over the budget.
  void append(uint64_t at_ms, const VcamFrame& picture);
  void pop_oldest();
  void clear();

 private:
  std::vector<DelayedFrame> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t total_ = 0;
  uint64_t next_seq_ = 0;
};

// The longest delay the history can hold with its budget and spacing, and never above 4 s.
uint32_t delay_target_limit();

struct CompositionState {
  explicit CompositionState(platform::Clock::TimePoint now)
      : loop_started_at(now), preview_at(now) {}

  DelayQueue delay_queue;
  double current_delay = 0;
  uint32_t target_delay = 0;
  bool ramp_started = false;
  uint64_t last_ramp_ms = 0;
  VcamFrame webcam_picture;  // the last one taken from the capture, as it came
  HeldFrame last_webcam_frame;
  HeldFrame delayed_frame;
  uint64_t delayed_seq = 0;
  HeldFrame face_frame;
  int64_t face_due_ms = 0;
  std::vector<TimedFaceFrame> due_faces;  // scratch: the face frames due at this tick
  VcamFrame face_decoded;                 // scratch: the one shown, before scaling
  std::weak_ptr<const AvatarLoop> loop_identity;
  platform::Clock::TimePoint loop_started_at;
  HeldFrame loop_frame;
  std::weak_ptr<const AvatarLoop> loop_frame_loop;
  uint64_t loop_frame_index = 0;
  platform::Clock::TimePoint preview_at;
  VcamFrame preview_scaled;  // scratch of the preview
  std::vector<uint8_t> preview_bytes;
};

// The picture of this tick into `out` (patch drawn); false when there is none. `capture` is
// the running webcam capture, if any (webcam source only).
bool compose_frame(CompositionState& state, VcamShared& shared, EffectiveSource source,
                   WebcamCapture* capture, const ComposeClock& clock, VcamFrame& out);

// The webcam is no longer composed: its history and last picture go (the delays stay).
void compose_drop_webcam(CompositionState& state);

// At most every 90 ms: the shared preview becomes `frame` (none: empty) at 320 x 180, mirrored,
// in R, G, B, A order.
void compose_refresh_preview(CompositionState& state, VcamShared& shared, const VcamFrame* frame,
                             platform::Clock::TimePoint now);

// The shared overlay, if any, 24 pixels in from the left and bottom edges.
void compose_draw_overlay(VcamShared& shared, VcamFrame& frame);

// The drawing rules themselves.
void draw_patch(VcamFrame& frame, const TimedPatch& patch);
void draw_overlay(VcamFrame& frame, const Overlay& overlay);
// 320 x 180, mirrored, R, G, B, A; `scaled` is scratch.
void make_preview(const VcamFrame& frame, VcamFrame& scaled, std::vector<uint8_t>& out);

}  // namespace tolvera
