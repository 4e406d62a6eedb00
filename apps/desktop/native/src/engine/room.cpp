#include "engine/room.hpp"

#include <cmath>

namespace tolvera {

void player_push_pcm16(PlaybackQueue& queue, std::span<const uint8_t> bytes) {
  // Reused per thread so steady streaming does not allocate.
  thread_local std::vector<int16_t> samples;
  samples.resize(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  playback_queue_append(queue, samples);
}

RoomTracks::RoomTracks(size_t slots) : slots_(slots) {
  for (size_t i = 0; i < slots; ++i) {
    queues_.push_back(playback_queue_new());
    gains_.push_back(output_gains_new(true, 1.0f, 1.0f));
  }
}

void RoomTracks::push(std::span<const uint8_t> message) {
  if (message.size() < 4 || message[0] != 'V' || message[1] != 'Q') {
    player_push_pcm16(*queues_[0], message);
    return;
  }
  const uint16_t id = static_cast<uint16_t>(message[2] | (message[3] << 8));
  {
    MutexLock lock(ignored_mutex_);
    if (ignored_.contains(id)) return;
  }
  size_t chosen = 0;
  bool clear = false;
  {
    MutexLock lock(slot_mutex_);
    ++uses_;
    size_t found = slots_.size();
    for (size_t i = 0; i < slots_.size() && found == slots_.size(); ++i)
      if (slots_[i].active && slots_[i].track == id) found = i;
    for (size_t i = 0; i < slots_.size() && found == slots_.size(); ++i)
      if (!slots_[i].active || playback_queue_len(*queues_[i]) == 0) found = i;
    if (found == slots_.size()) {
      found = 0;
      for (size_t i = 1; i < slots_.size(); ++i)
        if (slots_[i].last_use < slots_[found].last_use) found = i;
    }
    Slot& s = slots_[found];
    clear = s.active && s.track != id;
    s.last_use = uses_;
    s.active = true;
    s.track = id;
    chosen = found;
  }
  // The other speaker's unplayed audio goes.
  if (clear) playback_queue_clear(*queues_[chosen]);
  player_push_pcm16(*queues_[chosen], message.subspan(4));
  MutexLock lock(info_mutex_);
  if (auto it = info_.find(id); it != info_.end()) it->second.samples += (message.size() - 4) / 2;
}

void RoomTracks::track_facts(uint16_t id, std::string_view type, const std::string* lang,
                             std::optional<int64_t> seq) {
  MutexLock lock(info_mutex_);
  Info& info = info_[id];
  if (lang) info.lang = *lang;
  if (type == "audio_start") {
    {
      MutexLock ignored(ignored_mutex_);
      ignored_.erase(id);
    }
    info.seq = seq;
    info.samples = 0;
  }
}

void RoomTracks::session_reset() {
  for (auto& q : queues_) playback_queue_clear(*q);
  {
    MutexLock lock(slot_mutex_);
    for (auto& s : slots_) s.active = false;
  }
  {
    MutexLock lock(info_mutex_);
    info_.clear();
  }
  MutexLock lock(ignored_mutex_);
  ignored_.clear();
}

std::vector<PlayedReport> RoomTracks::cut_for_language(std::string_view lang) {
  std::vector<PlayedReport> reports;
  MutexLock info_lock(info_mutex_);
  MutexLock slot_lock(slot_mutex_);
  MutexLock ignored_lock(ignored_mutex_);
  auto other = [&](const Info& i) { return !i.lang.empty() && i.lang != lang; };
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.active) continue;
    auto it = info_.find(s.track);
    if (it == info_.end() || !other(it->second)) continue;
    const uint64_t remaining = playback_queue_len(*queues_[i]);
    if (it->second.seq && remaining > 0) {
      const uint64_t samples = it->second.samples;
      const uint64_t played = remaining > samples ? 0 : samples - remaining;
      reports.push_back({*it->second.seq, static_cast<float>(played) / 16000.0f});
    }
    playback_queue_clear(*queues_[i]);
    s.active = false;
  }
  for (auto it = info_.begin(); it != info_.end();) {
    if (other(it->second)) {
      ignored_.insert(it->first);
      it = info_.erase(it);
    } else {
      ++it;
    }
  }
  return reports;
}

}  // namespace tolvera
