#pragma once
// Room playback: each speaker track of a translated room plays on one of a fixed set of
// track queues, so overlapping speakers mix instead of queueing one after the other.
//
// Thread contract: the session's strand calls every member; the player drains the queues
// under their own locks. Lock order: info, slots, ignored; push() takes them one at a time
// and appends to a queue with none held.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "audio/player.hpp"
#include "base/sync.hpp"

namespace tolvera {

struct PlayedReport {
  int64_t seq = 0;
  float played_s = 0;
};

class RoomTracks {
 public:
  explicit RoomTracks(size_t slots = 6);

  const std::vector<PlaybackQueuePtr>& queues() const { return queues_; }
  const std::vector<OutputGainsPtr>& gains() const { return gains_; }

  // One binary message of a room session.
  void push(std::span<const uint8_t> message);
  // A text event naming track `id`; `seq` only matters for "audio_start".
  void track_facts(uint16_t id, std::string_view type, const std::string* lang,
                   std::optional<int64_t> seq);
  void session_reset();
  // Cuts the tracks of other languages; reports per cut sentence how far it was heard.
  std::vector<PlayedReport> cut_for_language(std::string_view lang);

 private:
  struct Slot {
    uint64_t last_use = 0;
    bool active = false;
    uint16_t track = 0;
  };
  struct Info {
    std::optional<int64_t> seq;
    std::string lang;
    uint64_t samples = 0;
  };

  std::vector<PlaybackQueuePtr> queues_;
  std::vector<OutputGainsPtr> gains_;
  Mutex info_mutex_ TOLVERA_ACQUIRED_BEFORE(slot_mutex_, ignored_mutex_);
  std::map<uint16_t, Info> info_ TOLVERA_GUARDED_BY(info_mutex_);
  Mutex slot_mutex_ TOLVERA_ACQUIRED_BEFORE(ignored_mutex_);
  std::vector<Slot> slots_ TOLVERA_GUARDED_BY(slot_mutex_);
  uint64_t uses_ TOLVERA_GUARDED_BY(slot_mutex_) = 0;
  Mutex ignored_mutex_;
  std::set<uint16_t> ignored_ TOLVERA_GUARDED_BY(ignored_mutex_);
};

// Little-endian byte pairs to samples (an odd last byte is ignored), appended to `queue`.
void player_push_pcm16(PlaybackQueue& queue, std::span<const uint8_t> bytes);

}  // namespace tolvera
