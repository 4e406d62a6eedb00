#include "engine/session/lanes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tolvera {
namespace {

constexpr size_t kMaxSentences = 4;

LaneFlush cut_newest(FaceLanes& lanes) TOLVERA_REQUIRES(lanes.mutex) {
  LaneFlush flush;
  if (lanes.sentences.empty()) return flush;
  LaneSentence& s = lanes.sentences.back();
  if (!s.released || !s.held.empty()) {
    flush.messages.push_back({LaneMessage::Kind::End, s.seq, true, 0, {}});
    flush.released_voice.insert(flush.released_voice.end(), s.held.begin(), s.held.end());
  }
  s.released = s.release_at_once = s.ended = true;
  s.held.clear();
  return flush;
}

}  // namespace

void LaneFlush::append(LaneFlush&& other) {
  for (auto& m : other.messages) messages.push_back(std::move(m));
  released_voice.insert(released_voice.end(), other.released_voice.begin(),
                        other.released_voice.end());
  events.insert(events.end(), other.events.begin(), other.events.end());
}

void lanes_session_reset(FaceLanes& lanes) {
  (void)lanes.now_ms();
  LaneFlush flush;
  {
    MutexLock lock(lanes.mutex);
    flush = cut_newest(lanes);
  }
  lanes.lane_open = false;
  lanes.flush(std::move(flush));
}

void lanes_server_event(FaceLanes& lanes, ServerKind kind) {
  if (kind == ServerKind::AudioStart) {
    if (!lanes.face_active) return;
    (void)lanes.now_ms();
    LaneFlush flush;
    {
      MutexLock lock(lanes.mutex);
      if (!lanes.sentences.empty() && !lanes.sentences.back().ended) flush = cut_newest(lanes);
      if (++lanes.counter == 0) lanes.counter = 1;
      LaneSentence s;
      s.seq = lanes.counter;
      s.release_at_once = lanes.fallback;
      lanes.sentences.push_back(std::move(s));
      while (lanes.sentences.size() > kMaxSentences) lanes.sentences.pop_front();
      flush.messages.push_back({LaneMessage::Kind::Start, lanes.counter, false, 0, {}});
    }
    lanes.lane_open = true;
    lanes.flush(std::move(flush));
  } else if (kind == ServerKind::AudioEnd) {
    if (!lanes.lane_open) return;
    const int64_t now = lanes.now_ms();
    LaneFlush flush;
    {
      MutexLock lock(lanes.mutex);
      if (!lanes.sentences.empty()) {
        LaneSentence& s = lanes.sentences.back();
        flush.messages.push_back({LaneMessage::Kind::End, s.seq, false, 0, {}});
        s.ended = true;
        if (!s.started) s.release_at_once = true;
      }
      flush.append(lanes.release_due(now));
    }
    lanes.lane_open = false;
    lanes.flush(std::move(flush));
  }
}

void lanes_voice(FaceLanes& lanes, std::span<const uint8_t> bytes) {
  const int64_t now = lanes.now_ms();
  LaneFlush flush;
  {
    MutexLock lock(lanes.mutex);
    if (lanes.sentences.empty()) {
      flush.released_voice.assign(bytes.begin(), bytes.end());
    } else {
      LaneSentence& s = lanes.sentences.back();
      if (!s.started) {
        s.started = true;
        s.started_ms = now;
      }
      const double offset = std::clamp(s.voice_ms, 0.0, 4294967295.0);
      flush.messages.push_back({LaneMessage::Kind::Voice,
                                s.seq & 0xFFFFu,
                                false,
                                static_cast<uint32_t>(offset),
                                {bytes.begin(), bytes.end()}});
      s.voice_ms += static_cast<double>(bytes.size()) / 32.0;
      if (s.released || s.release_at_once) {
        s.released = true;
        flush.released_voice.insert(flush.released_voice.end(), bytes.begin(), bytes.end());
      } else {
        s.held.insert(s.held.end(), bytes.begin(), bytes.end());
      }
      flush.append(lanes.release_due(now));
    }
  }
  lanes.flush(std::move(flush));
}

}  // namespace tolvera
