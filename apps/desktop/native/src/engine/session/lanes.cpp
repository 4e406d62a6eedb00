#include "engine/session/lanes.hpp"

#include <algorithm>

namespace tolvera {
namespace {

constexpr size_t kMaxSentences = 4;

void cut_newest(FaceLanes& lanes, LaneFlush& flush) TOLVERA_REQUIRES(lanes.mutex) {
  if (lanes.sentences.empty()) return;
  LaneSentence& s = lanes.sentences.back();
  if (!s.released || !s.held.empty()) {
    flush.messages.push_back({LaneMessage::Kind::End, s.seq, true, 0, {}});
    flush.released_voice.insert(flush.released_voice.end(), s.held.begin(), s.held.end());
  }
  s.released = s.release_at_once = s.ended = true;
  s.held.clear();
}

// Whether this thread's batch is lent out (to an operation still running on it).
thread_local bool t_batch_lent = false;

LaneFlush& thread_batch() {
  thread_local LaneFlush batch;
  return batch;
}

}  // namespace

void LaneFlush::clear() {
  messages.clear();
  released_voice.clear();
  events.clear();
}

LaneBatch::LaneBatch() {
  if (t_batch_lent) {
    own_ = std::make_unique<LaneFlush>();
    batch_ = own_.get();
    return;
  }
  t_batch_lent = true;
  batch_ = &thread_batch();
  batch_->clear();
}

LaneBatch::~LaneBatch() {
  if (own_) return;
  batch_->clear();
  t_batch_lent = false;
}

void lanes_session_reset(FaceLanes& lanes) {
  (void)lanes.now_ms();
  LaneBatch flush;
  {
    MutexLock lock(lanes.mutex);
    cut_newest(lanes, *flush);
  }
  lanes.lane_open = false;
  lanes.flush(*flush);
}

void lanes_server_event(FaceLanes& lanes, ServerKind kind) {
  if (kind == ServerKind::AudioStart) {
    if (!lanes.face_active) return;
    (void)lanes.now_ms();
    LaneBatch flush;
    {
      MutexLock lock(lanes.mutex);
      if (!lanes.sentences.empty() && !lanes.sentences.back().ended) cut_newest(lanes, *flush);
      if (++lanes.counter == 0) lanes.counter = 1;
      LaneSentence s;
      s.seq = lanes.counter;
      s.release_at_once = lanes.fallback;
      // The oldest goes with its held voice unplayed; its buffer holds the new one's voice.
      while (lanes.sentences.size() >= kMaxSentences) {
        s.held = std::move(lanes.sentences.front().held);
        s.held.clear();
        lanes.sentences.pop_front();
      }
      lanes.sentences.push_back(std::move(s));
      flush->messages.push_back({LaneMessage::Kind::Start, lanes.counter, false, 0, {}});
    }
    lanes.lane_open = true;
    lanes.flush(*flush);
  } else if (kind == ServerKind::AudioEnd) {
    if (!lanes.lane_open) return;
    const int64_t now = lanes.now_ms();
    LaneBatch flush;
    {
      MutexLock lock(lanes.mutex);
      if (!lanes.sentences.empty()) {
        LaneSentence& s = lanes.sentences.back();
        flush->messages.push_back({LaneMessage::Kind::End, s.seq, false, 0, {}});
        s.ended = true;
        if (!s.started) s.release_at_once = true;
      }
      lanes.release_due(now, *flush);
    }
    lanes.lane_open = false;
    lanes.flush(*flush);
  }
}

void lanes_voice(FaceLanes& lanes, std::span<const uint8_t> bytes) {
  const int64_t now = lanes.now_ms();
  LaneBatch flush;
  {
    MutexLock lock(lanes.mutex);
    if (lanes.sentences.empty()) {
      flush->released_voice.assign(bytes.begin(), bytes.end());
    } else {
      LaneSentence& s = lanes.sentences.back();
      if (!s.started) {
        s.started = true;
        s.started_ms = now;
      }
      const double offset = std::clamp(s.voice_ms, 0.0, 4294967295.0);
      // The chunk itself travels by reference: the flush below encodes it before returning.
      flush->messages.push_back(
          {LaneMessage::Kind::Voice, s.seq & 0xFFFFu, false, static_cast<uint32_t>(offset), bytes});
      s.voice_ms += static_cast<double>(bytes.size()) / 32.0;
      if (s.released || s.release_at_once) {
        s.released = true;
        flush->released_voice.insert(flush->released_voice.end(), bytes.begin(), bytes.end());
      } else {
        s.held.insert(s.held.end(), bytes.begin(), bytes.end());
      }
      lanes.release_due(now, *flush);
    }
  }
  lanes.flush(*flush);
}

}  // namespace tolvera
