#include "engine/vcam/face_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "engine/room.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::vcam::face_client";
constexpr size_t kDelaySamples = 9;
constexpr uint32_t kLateForFallback = 3;
// Messages whose storage waits for reuse: more than a link has in flight at steady voice.
constexpr size_t kSpareMessages = 32;

// The face service chooses `offset_ms` over the whole 64-bit range, so every sum with it
// stays at the range's ends instead of wrapping.
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

void move_held(LaneSentence& s, LaneFlush& batch) {
  batch.released_voice.insert(batch.released_voice.end(), s.held.begin(), s.held.end());
  s.held.clear();
}

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_u32(std::string& out, uint32_t v) {
  put_u16(out, static_cast<uint16_t>(v >> 16));
  put_u16(out, static_cast<uint16_t>(v & 0xFFFF));
}

}  // namespace

std::string_view face_link_state_name(FaceLinkState state) {
  static constexpr std::array<std::string_view, 5> kNames{"Off", "Starting", "Live", "Busy",
                                                          "Error"};
  return kNames[static_cast<size_t>(state)];
}

void face_lane_message_encode(const LaneMessage& m, FaceOutgoing& out) {
  out.data.clear();
  out.binary = m.kind == LaneMessage::Kind::Voice;
  auto text = std::back_inserter(out.data);
  switch (m.kind) {
    case LaneMessage::Kind::Start:
      fmt::format_to(text, R"({{"seq":{},"type":"lane_start"}})", m.seq);
      return;
    case LaneMessage::Kind::End:
      fmt::format_to(text, R"({{{}"seq":{},"type":"lane_end"}})",
                     m.cancel ? R"("cancel":true,)" : "", m.seq);
      return;
    case LaneMessage::Kind::Voice:
      break;
  }
  out.data.reserve(8 + m.bytes.size());
  out.data += "VF";
  put_u16(out.data, static_cast<uint16_t>(m.seq & 0xFFFF));
  put_u32(out.data, m.offset_ms);
  // From bytes, not iterators of another type: those would go through a temporary string.
  out.data.append(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size());
}

VcamFaceLanes::VcamFaceLanes(FaceLanesWiring wiring) : wiring_(std::move(wiring)) {
  MutexLock lock(sparesMutex_);
  spares_.reserve(kSpareMessages);
}

int64_t VcamFaceLanes::now_ms() {
  return wiring_.clock();
}

void VcamFaceLanes::release_due(int64_t now, LaneFlush& batch) {
  std::optional<uint32_t> lateSeq;
  for (LaneSentence& s : sentences) {
    if (s.released || !s.started) continue;
    if (s.start_at_ms) {
      if (now >= *s.start_at_ms) {
        s.released = true;
        move_held(s, batch);
      }
    } else if (now >= s.started_ms + static_cast<int64_t>(max_wait_ms)) {
      s.released = s.late = true;
      s.start_at_ms = now;
      move_held(s, batch);
      lateSeq = s.seq;
    }
  }
  if (lateSeq) {
    batch.events.push_back({LaneEvent::Kind::Late, *lateSeq, 0});
    ++late_run;
    if (late_run >= kLateForFallback && !fallback) {
      fallback = true;
      batch.events.push_back({LaneEvent::Kind::Fallback, 0, 0});
    }
  }
}

void VcamFaceLanes::release_all(LaneFlush& batch) {
  for (LaneSentence& s : sentences) {
    s.released = s.release_at_once = true;
    move_held(s, batch);
  }
}

uint32_t VcamFaceLanes::lead_ms() const {
  int64_t median = lat_ms;
  if (!delay_samples.empty()) {
    std::array<uint32_t, kDelaySamples> sorted{};
    std::copy(delay_samples.begin(), delay_samples.end(), sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(delay_samples.size()));
    median = sorted[delay_samples.size() / 2];
  }
  const int64_t lead = std::max<int64_t>(0, add_saturating(offset_ms, median));
  return static_cast<uint32_t>(std::min<int64_t>(lead, max_wait_ms));
}

FrameVerdict VcamFaceLanes::on_frame(uint32_t seq, uint32_t frame_offset_ms) {
  LaneBatch batch;
  FrameVerdict verdict;
  {
    MutexLock lock(mutex);
    const int64_t now = now_ms();
    if (seq == 0) return {!fallback, now};
    const uint32_t lead = lead_ms();
    auto it = std::ranges::find(sentences, seq, &LaneSentence::seq);
    if (it == sentences.end()) return {};
    LaneSentence& s = *it;
    if (!s.frame_seen) {
      s.frame_seen = true;
      if (s.started) {
        const int64_t d = std::max<int64_t>(0, now - s.started_ms);
        const auto d32 = static_cast<uint32_t>(std::min<int64_t>(d, UINT32_MAX));
        const bool inTime = d <= static_cast<int64_t>(max_wait_ms);
        if (!s.start_at_ms && inTime && !s.release_at_once)
          s.start_at_ms = std::max<int64_t>(s.started_ms + lead, now);
        delay_samples.push_back(d32);
        if (delay_samples.size() > kDelaySamples) delay_samples.erase(delay_samples.begin());
        if (inTime && !s.late) {
          late_run = 0;
          batch->events.push_back({LaneEvent::Kind::OnTime, seq, d32});
          if (fallback) {
            fallback = false;
            batch->events.push_back({LaneEvent::Kind::Restored, 0, 0});
          }
        }
      }
    }
    release_due(now, *batch);
    if (!s.late && !s.release_at_once && !fallback && s.start_at_ms)
      verdict = {true,
                 std::max<int64_t>(0, add_saturating(*s.start_at_ms + frame_offset_ms, offset_ms))};
  }
  flush(*batch);
  return verdict;
}

void VcamFaceLanes::attach(int64_t offset, uint32_t lat, uint32_t maxWait, FaceSender sender) {
  LaneBatch batch;
  {
    MutexLock lock(mutex);
    release_all(*batch);
    sentences.clear();
    delay_samples.clear();
    offset_ms = offset;
    lat_ms = lat;
    max_wait_ms = maxWait;
    counter = 0;
    late_run = 0;
    fallback = false;
  }
  lane_open = false;
  flush(*batch);
  {
    MutexLock lock(senderMutex_);
    sender_ = std::move(sender);
  }
  face_active = true;
  set_state(FaceLinkState::Live);
}

void VcamFaceLanes::detach() {
  face_active = false;
  std::optional<FaceSender> gone;
  {
    MutexLock lock(senderMutex_);
    gone = std::exchange(sender_, std::nullopt);
  }
  gone.reset();
  LaneBatch batch;
  {
    MutexLock lock(mutex);
    release_all(*batch);
  }
  lane_open = false;
  flush(*batch);
}

std::optional<int64_t> VcamFaceLanes::next_release_ms() const {
  std::optional<int64_t> next;
  for (const LaneSentence& s : sentences) {
    if (s.released || !s.started) continue;
    const int64_t at = s.start_at_ms.value_or(s.started_ms + static_cast<int64_t>(max_wait_ms));
    next = next ? std::min(*next, at) : at;
  }
  return next;
}

std::optional<int64_t> VcamFaceLanes::release_tick() {
  LaneBatch batch;
  std::optional<int64_t> next;
  {
    MutexLock lock(mutex);
    release_due(now_ms(), *batch);
    next = next_release_ms();
  }
  flush(*batch);
  return next;
}

FaceOutgoing VcamFaceLanes::take_spare() {
  MutexLock lock(sparesMutex_);
  if (spares_.empty()) return {};
  FaceOutgoing out{false, std::move(spares_.back())};
  spares_.pop_back();
  return out;
}

void VcamFaceLanes::recycle(std::string&& data) {
  MutexLock lock(sparesMutex_);
  // Past the reserve a message's storage is simply freed, so the pool never grows.
  if (spares_.size() < spares_.capacity()) spares_.push_back(std::move(data));
}

void VcamFaceLanes::flush(const LaneFlush& batch) {
  for (const LaneMessage& m : batch.messages) {
    // Storage of a message the face session already wrote: steady traffic allocates nothing.
    FaceOutgoing out = take_spare();
    face_lane_message_encode(m, out);
    std::optional<FaceOutgoing> unsent;
    {
      MutexLock lock(senderMutex_);
      // No link attached (or its receiver gone): the message is dropped.
      unsent = sender_ ? sender_->try_send(std::move(out)) : std::optional(std::move(out));
    }
    if (unsent) recycle(std::move(unsent->data));
  }
  if (!batch.released_voice.empty()) {
    MutexLock lock(outputsMutex_);
    for (const PlaybackQueuePtr& q : outputs_)
      if (q) player_push_pcm16(*q, batch.released_voice);
  }
  for (const LaneEvent& e : batch.events) {
    switch (e.kind) {
      case LaneEvent::Kind::OnTime:
        log::info(kLogTarget, "[face] sentence {}: voice -> mouth {} ms", e.seq, e.delay_ms);
        set_video(FaceLinkVideo::Ok);
        break;
      case LaneEvent::Kind::Late:
        log::warn(kLogTarget, "[face] sentence {}: no frame in time, voice went alone", e.seq);
        set_video(FaceLinkVideo::Late);
        break;
      case LaneEvent::Kind::Fallback:
        log::warn(kLogTarget, "[face] 3 late sentences: only the loop until one is on time");
        set_video(FaceLinkVideo::Fallback);
        break;
      case LaneEvent::Kind::Restored:
        set_video(FaceLinkVideo::Ok);
        break;
    }
  }
}

void VcamFaceLanes::set_state(FaceLinkState state) {
  FaceLinkVideo video;
  {
    MutexLock lock(videoMutex_);
    if (state_ == state) return;
    state_ = state;
    if (state != FaceLinkState::Live) video_ = FaceLinkVideo::Ok;
    video = video_;
  }
  log::info(kLogTarget, "[face] {}", face_link_state_name(state));
  if (wiring_.report) wiring_.report(state, video);
}

void VcamFaceLanes::set_video(FaceLinkVideo video) {
  FaceLinkState state;
  {
    MutexLock lock(videoMutex_);
    if (video_ == video) return;
    video_ = video;
    state = state_;
  }
  if (wiring_.report) wiring_.report(state, video);
}

void VcamFaceLanes::set_outputs(std::vector<PlaybackQueuePtr> outputs) {
  std::vector<PlaybackQueuePtr> old;
  {
    MutexLock lock(outputsMutex_);
    old = std::exchange(outputs_, std::move(outputs));
  }
}

void VcamFaceLanes::push_frame(std::span<const uint8_t> jpeg, int64_t due_ms) const {
  if (wiring_.frame_sink) wiring_.frame_sink(jpeg, due_ms);
}

FaceLinkState VcamFaceLanes::state() const {
  MutexLock lock(videoMutex_);
  return state_;
}

uint32_t VcamFaceLanes::counter_now() {
  MutexLock lock(mutex);
  return counter;
}

FaceLinkVideo VcamFaceLanes::video() const {
  MutexLock lock(videoMutex_);
  return video_;
}

}  // namespace tolvera
