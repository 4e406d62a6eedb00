#include "engine/room.hpp"

#include <gtest/gtest.h>

namespace tolvera {
namespace {

std::vector<uint8_t> track_frame(uint16_t id, size_t samples) {
  std::vector<uint8_t> m(4 + 2 * samples, 1);
  m[0] = 'V';
  m[1] = 'Q';
  m[2] = static_cast<uint8_t>(id & 0xFF);
  m[3] = static_cast<uint8_t>(id >> 8);
  return m;
}

TEST(RoomTracks, SeventhSpeakerTakesTheLeastRecentlyUsedSlotAndClearsIt) {
  RoomTracks tracks;
  for (uint16_t id = 1; id <= 6; ++id) tracks.push(track_frame(id, 10));
  tracks.push(track_frame(2, 5));  // slot 1 used again
  tracks.push(track_frame(7, 3));
  EXPECT_EQ(playback_queue_len(*tracks.queues()[0]), 3u);  // speaker 1's audio discarded
  EXPECT_EQ(playback_queue_len(*tracks.queues()[1]), 15u);
}

TEST(RoomTracks, DrainedSlotZeroIsPreferredAndShortMessagesGoToQueueZero) {
  RoomTracks tracks;
  tracks.push(track_frame(1, 4));
  playback_queue_clear(*tracks.queues()[0]);
  tracks.push(track_frame(2, 4));
  EXPECT_EQ(playback_queue_len(*tracks.queues()[0]), 4u);
  EXPECT_EQ(playback_queue_len(*tracks.queues()[1]), 0u);
  const std::vector<uint8_t> three = {1, 2, 3};
  tracks.push(three);
  EXPECT_EQ(playback_queue_len(*tracks.queues()[0]), 5u);
  const std::vector<uint8_t> other = {'X', 'Q', 1, 0, 9, 9};
  tracks.push(other);
  EXPECT_EQ(playback_queue_len(*tracks.queues()[0]), 8u);
}

TEST(RoomTracks, LanguageCutReportsPlayedAndDropsTheTrackUntilItsNextStart) {
  RoomTracks tracks;
  const std::string en = "en", es = "es";
  tracks.track_facts(1, "audio_start", &en, 42);
  tracks.track_facts(2, "audio_start", &es, 9);
  tracks.push(track_frame(1, 16000));
  tracks.push(track_frame(2, 100));
  std::vector<int16_t> out(3200);
  {
    auto& q = *tracks.queues()[0];
    MutexLock lock(q.mutex);
    q.samples.pop(out);  // 0.2 s heard
  }
  auto reports = tracks.cut_for_language("es");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].seq, 42);
  EXPECT_FLOAT_EQ(reports[0].played_s, 0.2f);
  EXPECT_EQ(playback_queue_len(*tracks.queues()[0]), 0u);
  EXPECT_EQ(playback_queue_len(*tracks.queues()[1]), 100u);
  tracks.push(track_frame(1, 10));
  EXPECT_EQ(playback_queue_len(*tracks.queues()[0]), 0u);
  tracks.track_facts(1, "audio_start", &en, 43);
  tracks.push(track_frame(1, 10));
  EXPECT_EQ(playback_queue_len(*tracks.queues()[0]), 10u);
}

}  // namespace
}  // namespace tolvera
