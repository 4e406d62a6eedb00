#include "engine/vcam/compose.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace tolvera {
namespace {

constexpr uint64_t kEntryBytes = uint64_t{DelayQueue::kWidth} * DelayQueue::kHeight * 4;
// One more than the budget holds: an entry is appended before the oldest is dropped.
constexpr size_t kSlots = DelayQueue::kBudget / kEntryBytes + 1;
constexpr uint32_t kMaxDelayMs = 4000;
constexpr double kRampPerSecond = 300.0;
constexpr int64_t kFaceHoldMs = 200;
constexpr int64_t kPatchStaleMs = 2000;
constexpr auto kPreviewEvery = std::chrono::milliseconds(90);
constexpr uint32_t kPreviewWidth = 320;
constexpr uint32_t kPreviewHeight = 180;

void copy_frame(const VcamFrame& from, VcamFrame& to) {
  to.width = from.width;
  to.height = from.height;
  to.bytes.assign(from.bytes.begin(), from.bytes.end());
}

bool same_loop(const std::weak_ptr<const AvatarLoop>& a,
               const std::shared_ptr<const AvatarLoop>& b) {
  return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

// Half away from zero, as the delay is reported and applied.
uint64_t round_ms(double ms) {
  return ms <= 0 ? 0 : static_cast<uint64_t>(std::round(ms));
}

bool delayed_mode(const CompositionState& s) {
  return s.target_delay != 0 || s.current_delay > 0.5;
}

void take_webcam_picture(CompositionState& s, WebcamCapture* capture, uint64_t now_ms) {
  if (capture == nullptr) return;
  if (!webcam_take_latest_frame(*capture, s.webcam_picture)) return;
  const VcamFrame& picture = s.webcam_picture;
  DelayQueue& history = s.delay_queue;
  if (delayed_mode(s) && (history.empty() || now_ms >= history.at(history.size() - 1).at_ms +
                                                           DelayQueue::kSpacingMs)) {
    history.append(now_ms, picture);
  }
  frame_scale_cover_into(picture, kCanvasWidth, kCanvasHeight, s.last_webcam_frame.frame);
  s.last_webcam_frame.present = true;
}

void ramp_delay(CompositionState& s, uint64_t now_ms) {
  double dt = now_ms > s.last_ramp_ms ? static_cast<double>(now_ms - s.last_ramp_ms) : 0.0;
  double step = s.ramp_started ? dt / 1000.0 * kRampPerSecond : 0.0;
  s.ramp_started = true;
  s.last_ramp_ms = now_ms;
  auto target = static_cast<double>(s.target_delay);
  if (target > s.current_delay) {
    s.current_delay = std::min(s.current_delay + step, target);
  } else {
    s.current_delay = std::max(s.current_delay - step, target);
  }
}

bool show_held(const HeldFrame& held, VcamFrame& out) {
  if (!held.present) return false;
  copy_frame(held.frame, out);
  return true;
}

bool compose_webcam(CompositionState& s, VcamShared& shared, WebcamCapture* capture,
                    uint64_t now_ms, VcamFrame& out) {
  s.target_delay = std::min(delay_target_limit(), shared.delay_target_ms.load());
  take_webcam_picture(s, capture, now_ms);
  ramp_delay(s, now_ms);
  DelayQueue& history = s.delay_queue;
  if (!delayed_mode(s)) {
    s.current_delay = 0;
    history.clear();
    s.delayed_frame.present = false;
    return show_held(s.last_webcam_frame, out);
  }
  if (history.empty()) {
    s.delayed_frame.present = false;
    return show_held(s.last_webcam_frame, out);
  }
  uint64_t delay = round_ms(s.current_delay);
  uint64_t cutoff = now_ms > delay ? now_ms - delay : 0;
  while (history.size() >= 2 && history.at(1).at_ms <= cutoff) history.pop_oldest();
  const DelayedFrame& shown = history.at(0);
  if (!s.delayed_frame.present || s.delayed_seq != shown.seq) {
    frame_scale_cover_into(shown.frame, kCanvasWidth, kCanvasHeight, s.delayed_frame.frame);
    s.delayed_frame.present = true;
    s.delayed_seq = shown.seq;
  }
  return show_held(s.delayed_frame, out);
}

bool play_loop(CompositionState& s, Guarded<std::optional<std::shared_ptr<const AvatarLoop>>>& slot,
               platform::Clock::TimePoint now, VcamFrame& out) {
  std::shared_ptr<const AvatarLoop> loop =
      slot.with([](const auto& held) { return held.value_or(nullptr); });
  if (!loop) return false;
  if (!same_loop(s.loop_identity, loop)) {
    s.loop_identity = loop;
    s.loop_started_at = now;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.loop_started_at);
  uint64_t index =
      avatar_loop_frame_index(*loop, static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0)));
  bool keyed = s.loop_frame.present && same_loop(s.loop_frame_loop, loop);
  if (!keyed || s.loop_frame_index != index) {
    if (std::optional<VcamFrame> image = avatar_loop_frame(*loop, index)) {
      frame_scale_cover_into(*image, kCanvasWidth, kCanvasHeight, s.loop_frame.frame);
      s.loop_frame.present = true;
      s.loop_frame_loop = loop;
      s.loop_frame_index = index;
    }
  }
  // A frame that failed to decode leaves the previous one of the same loop on screen.
  if (!s.loop_frame.present || !same_loop(s.loop_frame_loop, loop)) return false;
  return show_held(s.loop_frame, out);
}

bool compose_bank(CompositionState& s, VcamShared& shared, const ComposeClock& clock,
                  VcamFrame& out) {
  // Only the newest due frame that decodes is shown: the older ones are never decoded. The
  // decode and the scaling run with no lock held, so the face session never waits for them.
  face_frame_take_due(shared, clock.face_ms, s.due_faces);
  for (auto it = s.due_faces.rbegin(); it != s.due_faces.rend(); ++it) {
    if (!jpeg_decode_frame_into(it->jpeg, kCanvasWidth, kCanvasHeight, s.face_decoded)) continue;
    frame_scale_cover_into(s.face_decoded, kCanvasWidth, kCanvasHeight, s.face_frame.frame);
    s.face_frame.present = true;
    s.face_due_ms = it->due_ms;
    break;
  }
  s.due_faces.clear();
  if (s.face_frame.present && clock.face_ms - s.face_due_ms <= kFaceHoldMs) {
    return show_held(s.face_frame, out);
  }
  s.face_frame.present = false;
  return play_loop(s, shared.bank_avatar, clock.now, out);
}

void draw_due_patch(VcamShared& shared, uint64_t wall_ms, VcamFrame& frame) {
  auto now_ms = static_cast<int64_t>(wall_ms);
  std::optional<TimedPatch> patch = shared.patches.with([&](std::deque<TimedPatch>& queue) {
    std::optional<TimedPatch> taken;
    while (!queue.empty() && queue.front().due < now_ms - kPatchStaleMs) queue.pop_front();
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->due <= now_ms) {
        taken = std::move(*it);
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  });
  if (patch) draw_patch(frame, *patch);
}

}  // namespace

uint32_t delay_target_limit() {
  uint64_t entries = DelayQueue::kBudget / std::max<uint64_t>(kEntryBytes, 1);
  uint64_t held = entries > 0 ? entries - 1 : 0;
  return static_cast<uint32_t>(std::min<uint64_t>(held * DelayQueue::kSpacingMs, kMaxDelayMs));
}

void DelayQueue::append(uint64_t at_ms, const VcamFrame& picture) {
  if (slots_.empty()) slots_.resize(kSlots);
  DelayedFrame& entry = slots_[(head_ + count_) % slots_.size()];
  entry.at_ms = at_ms;
  entry.seq = next_seq_++;
  frame_scale_cover_into(picture, kWidth, kHeight, entry.frame);
  ++count_;
  total_ += entry.frame.bytes.size();
  while (total_ > kBudget && count_ > 0) pop_oldest();
}

void DelayQueue::pop_oldest() {
  if (count_ == 0) return;
  total_ -= slots_[head_].frame.bytes.size();
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

void DelayQueue::clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  head_ = 0;
  count_ = 0;
  total_ = 0;
}

bool compose_frame(CompositionState& state, VcamShared& shared, EffectiveSource source,
                   WebcamCapture* capture, const ComposeClock& clock, VcamFrame& out) {
  bool composed = false;
  switch (source) {
    case EffectiveSource::Webcam:
      composed = compose_webcam(state, shared, capture, clock.wall_ms, out);
      break;
    case EffectiveSource::BankAvatar:
      composed = compose_bank(state, shared, clock, out);
      break;
    case EffectiveSource::OwnAvatar:
      state.face_frame.present = false;
      composed = play_loop(state, shared.own_avatar, clock.now, out);
      break;
  }
  if (composed) draw_due_patch(shared, clock.wall_ms, out);
  return composed;
}

void compose_drop_webcam(CompositionState& state) {
  state.delay_queue.clear();
  state.last_webcam_frame.present = false;
}

void draw_patch(VcamFrame& frame, const TimedPatch& patch) {
  uint32_t w = patch.width;
  uint32_t h = patch.height;
  if (w == 0 || h == 0 || patch.image.size() < uint64_t{w} * h * 4) return;
  float fade = static_cast<float>(std::max<uint32_t>(w / 8, 1));
  auto fw = static_cast<int64_t>(frame.width);
  auto fh = static_cast<int64_t>(frame.height);
  for (uint32_t r = 0; r < h; ++r) {
    int64_t y = int64_t{patch.y} + r;
    if (y < 0 || y >= fh) continue;
    float v = std::min(static_cast<float>(r) / (static_cast<float>(h) * 0.5f), 1.0f);
    for (uint32_t c = 0; c < w; ++c) {
      int64_t x = int64_t{patch.x} + c;
      if (x < 0 || x >= fw) continue;
      const uint8_t* src = patch.image.data() + (size_t{r} * w + c) * 4;
      float edge = static_cast<float>(std::min(c, w - 1 - c)) / fade;
      float a = (static_cast<float>(src[3]) / 255.0f) * std::min(edge, 1.0f) * v;
      if (!(a > 0.0f)) continue;
      uint8_t* px =
          frame.bytes.data() + (static_cast<size_t>(y) * frame.width + static_cast<size_t>(x)) * 4;
      for (int k = 0; k < 3; ++k) {
        float value =
            static_cast<float>(src[k]) * a + static_cast<float>(px[k]) * (1.0f - a) + 0.5f;
        px[k] = static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
      }
    }
  }
}

void draw_overlay(VcamFrame& frame, const Overlay& overlay) {
  uint32_t w = overlay.width;
  uint32_t h = overlay.height;
  if (w == 0 || h == 0 || overlay.rgba.size() < uint64_t{w} * h * 4) return;
  int64_t top = static_cast<int64_t>(frame.height) - h - 24;
  constexpr int64_t kLeft = 24;
  auto fw = static_cast<int64_t>(frame.width);
  auto fh = static_cast<int64_t>(frame.height);
  for (uint32_t r = 0; r < h; ++r) {
    int64_t y = top + r;
    if (y < 0 || y >= fh) continue;
    const uint8_t* src = overlay.rgba.data() + size_t{r} * w * 4;
    uint8_t* row = frame.bytes.data() + static_cast<size_t>(y) * frame.width * 4;
    for (uint32_t c = 0; c < w && kLeft + c < fw; ++c, src += 4) {
      uint32_t a = src[3];
      if (a == 0) continue;
      uint8_t* px = row + (kLeft + c) * 4;
      // The overlay is R, G, B, A; the frame B, G, R, A.
      px[0] = static_cast<uint8_t>((src[2] * a + px[0] * (255 - a) + 127) / 255);
      px[1] = static_cast<uint8_t>((src[1] * a + px[1] * (255 - a) + 127) / 255);
      px[2] = static_cast<uint8_t>((src[0] * a + px[2] * (255 - a) + 127) / 255);
    }
  }
}

void make_preview(const VcamFrame& frame, VcamFrame& scaled, std::vector<uint8_t>& out) {
  frame_scale_cover_into(frame, kPreviewWidth, kPreviewHeight, scaled);
  out.resize(scaled.bytes.size());
  for (uint32_t y = 0; y < kPreviewHeight; ++y) {
    const uint8_t* in = scaled.bytes.data() + size_t{y} * kPreviewWidth * 4;
    uint8_t* row = out.data() + size_t{y} * kPreviewWidth * 4;
    for (uint32_t x = 0; x < kPreviewWidth; ++x) {
      const uint8_t* px = in + size_t{kPreviewWidth - 1 - x} * 4;
      uint8_t* dst = row + size_t{x} * 4;
      dst[0] = px[2];
      dst[1] = px[1];
      dst[2] = px[0];
      dst[3] = px[3];
    }
  }
}

void compose_refresh_preview(CompositionState& state, VcamShared& shared, const VcamFrame* frame,
                             platform::Clock::TimePoint now) {
  if (now - state.preview_at < kPreviewEvery) return;
  state.preview_at = now;
  if (frame != nullptr) {
    make_preview(*frame, state.preview_scaled, state.preview_bytes);
  } else {
    state.preview_bytes.clear();
  }
  // Swapped rather than copied: the previous buffer comes back for the next refresh.
  shared.preview.with([&](std::vector<uint8_t>& preview) { preview.swap(state.preview_bytes); });
}

void compose_draw_overlay(VcamShared& shared, VcamFrame& frame) {
  shared.overlay.with([&](const std::optional<std::shared_ptr<const Overlay>>& overlay) {
    if (overlay && *overlay) draw_overlay(frame, **overlay);
  });
}

}  // namespace tolvera
