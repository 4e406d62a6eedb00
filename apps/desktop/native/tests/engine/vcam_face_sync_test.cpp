#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alloc_counter/alloc_counter.hpp"
#include "engine/vcam/face_sync.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

// Lanes on a clock the test moves, attached to a channel the test reads, releasing into one
// playback queue; log lines and face reports are recorded.
class FaceSync : public ::testing::Test {
 protected:
  FaceSync()
      : lanes(FaceLanesWiring{.clock = [this] { return clock; },
                              .report =
                                  [this](FaceLinkState s, FaceLinkVideo v) {
                                    reports.push_back({s, v});
                                  },
                              .frame_sink = {}}) {
    previous = log::set_sink([this](const log::Record& r) { logs.emplace_back(r.message); });
    lanes.set_outputs({out});
    auto [tx, rx] = rt::unbounded_channel<FaceOutgoing>();
    wire.emplace(std::move(rx));
    lanes.attach(0, 600, 600, std::move(tx));
  }
  ~FaceSync() override { log::set_sink(previous); }

  void start() { lanes_server_event(lanes, ServerKind::AudioStart); }
  void end() { lanes_server_event(lanes, ServerKind::AudioEnd); }
  void voice(size_t n = 640) {
    std::vector<uint8_t> bytes(n, 1);
    lanes_voice(lanes, bytes);
  }
  FrameVerdict frame(uint32_t seq, uint32_t offset = 0) { return lanes.on_frame(seq, offset); }
  void tick_at(int64_t t) {
    clock = t;
    lanes.release_tick();
  }
  size_t played() { return playback_queue_len(*out); }
  std::vector<FaceOutgoing> sent() {
    std::vector<FaceOutgoing> all;
    while (auto m = wire->try_recv()) all.push_back(std::move(*m));
    return all;
  }
  size_t logged(std::string_view text) {
    return static_cast<size_t>(std::ranges::count(logs, std::string(text)));
  }
  // One sentence whose first voice comes at `at` and whose first frame `delay` ms later
  // (none: no frame), with the 10 ms passes in between.
  FrameVerdict sentence(int64_t at, std::optional<int64_t> delay) {
    clock = at;
    start();
    voice();
    end();
    FrameVerdict v;
    for (int64_t t = at; t <= at + 700; t += 10) {
      clock = t;
      if (delay && t == at + *delay) v = frame(lanes.counter_now());
      lanes.release_tick();
    }
    return v;
  }

  int64_t clock = 1000;
  PlaybackQueuePtr out = playback_queue_new();
  std::optional<rt::UnboundedReceiver<FaceOutgoing>> wire;
  std::vector<std::pair<FaceLinkState, FaceLinkVideo>> reports;
  std::vector<std::string> logs;
  log::Sink previous;
  VcamFaceLanes lanes;
};

TEST_F(FaceSync, OnTimeFirstFrameSchedulesTheVoiceAtTheLeadAndFramesFollowIt) {
  start();
  voice();
  clock = 1250;
  const FrameVerdict first = frame(1, 0);
  EXPECT_TRUE(first.show);
  EXPECT_EQ(first.due_ms, 1600);  // voice + the 600 ms latency estimate
  EXPECT_EQ(frame(1, 40).due_ms, 1640);
  EXPECT_EQ(logged("[face] sentence 1: voice -> mouth 250 ms"), 1u);
  tick_at(1599);
  EXPECT_EQ(played(), 0u);
  tick_at(1600);
  EXPECT_EQ(played(), 320u);
  // Voice of a released sentence goes straight through.
  voice();
  EXPECT_EQ(played(), 640u);
}

// The face session sleeps until the time the release pass returns; a sentence whose voice
// waits must never be left out of it, or its voice would stay held until the next ping.
TEST_F(FaceSync, TheReleasePassSaysWhenItNextHasVoiceToRelease) {
  auto [tx, rx] = rt::unbounded_channel<FaceOutgoing>();
  wire.emplace(std::move(rx));
  lanes.attach(0, 200, 600, std::move(tx));       // a lead of 200 ms, a wait of 600 ms
  EXPECT_EQ(lanes.release_tick(), std::nullopt);  // nothing queued
  start();
  EXPECT_EQ(lanes.release_tick(), std::nullopt);  // a lane without voice waits for nothing
  voice();
  EXPECT_EQ(lanes.release_tick(), 1600);  // the end of its wait
  clock = 1100;
  frame(1);
  EXPECT_EQ(lanes.release_tick(), 1200);  // scheduled at voice + lead
  end();
  // A second sentence, waiting, does not hide the first one's earlier start.
  clock = 1150;
  start();
  voice();
  EXPECT_EQ(lanes.release_tick(), 1200);
  tick_at(1200);
  EXPECT_EQ(played(), 320u);
  EXPECT_EQ(lanes.release_tick(), 1750);  // the second one's wait ends
  tick_at(1750);
  EXPECT_EQ(played(), 640u);
  EXPECT_EQ(lanes.release_tick(), std::nullopt);  // everything released
}

TEST_F(FaceSync, AFaceLaterThanTheWaitLetsTheVoiceGoAloneAndIsNotShown) {
  start();
  voice();
  tick_at(1600);
  EXPECT_EQ(played(), 320u);
  EXPECT_EQ(logged("[face] sentence 1: no frame in time, voice went alone"), 1u);
  EXPECT_EQ(lanes.video(), FaceLinkVideo::Late);
  clock = 1601;
  EXPECT_FALSE(frame(1).show);
  EXPECT_EQ(logs.end(), std::ranges::find_if(logs, [](const std::string& l) {
              return l.find("voice -> mouth") != std::string::npos;
            }));
}

TEST_F(FaceSync, ThreeLatePassesFallBackToTheLoopUntilASentenceIsOnTime) {
  sentence(1000, std::nullopt);
  sentence(2000, std::nullopt);
  EXPECT_EQ(lanes.video(), FaceLinkVideo::Late);
  sentence(3000, std::nullopt);
  EXPECT_EQ(lanes.video(), FaceLinkVideo::Fallback);
  EXPECT_EQ(logged("[face] 3 late sentences: only the loop until one is on time"), 1u);
  // In fallback the voice plays at once and no frame is shown, idle ones included.
  const size_t before = played();
  clock = 4000;
  start();
  voice();
  EXPECT_EQ(played(), before + 320);
  EXPECT_FALSE(frame(0).show);
  clock = 4100;
  EXPECT_FALSE(frame(4).show);  // bypassed, yet on time: restores the mouth
  EXPECT_EQ(lanes.video(), FaceLinkVideo::Ok);
  EXPECT_TRUE(frame(0).show);
  EXPECT_EQ(lanes.state(), FaceLinkState::Live);
}

TEST_F(FaceSync, LaneMessagesReachTheServiceInTheirWireForm) {
  start();
  voice(640);
  voice(641);
  end();
  start();
  start();  // the unclosed lane is cut
  const auto m = sent();
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].data, R"({"seq":1,"type":"lane_start"})");
  ASSERT_TRUE(m[1].binary);
  ASSERT_EQ(m[1].data.size(), 648u);
  EXPECT_EQ(m[1].data.substr(0, 8), std::string("VF\0\1\0\0\0\0", 8));
  EXPECT_EQ(m[2].data.substr(0, 8), std::string("VF\0\1\0\0\0\x14", 8));  // 20 ms later
  EXPECT_EQ(m[3].data, R"({"seq":1,"type":"lane_end"})");
  EXPECT_EQ(m[4].data, R"({"seq":2,"type":"lane_start"})");
  EXPECT_EQ(m[5].data, R"({"cancel":true,"seq":2,"type":"lane_end"})");
  EXPECT_EQ(m[6].data, R"({"seq":3,"type":"lane_start"})");
}

TEST_F(FaceSync, OnlyFourSentencesStayAndLaneNumbersSkipZero) {
  for (int i = 0; i < 5; ++i) start();
  {
    MutexLock lock(lanes.mutex);
    ASSERT_EQ(lanes.sentences.size(), 4u);
    EXPECT_EQ(lanes.sentences.front().seq, 2u);
    lanes.counter = 4294967295u;
  }
  start();
  MutexLock lock(lanes.mutex);
  EXPECT_EQ(lanes.sentences.back().seq, 1u);
}

TEST_F(FaceSync, AnEndBeforeAnyVoiceNeverHoldsOrShowsTheSentence) {
  start();
  end();
  EXPECT_FALSE(lanes.lane_open);  // later voice is the engine's to play
  clock = 1100;
  EXPECT_FALSE(frame(1).show);
  MutexLock lock(lanes.mutex);
  EXPECT_TRUE(lanes.sentences.back().release_at_once);
  EXPECT_FALSE(lanes.sentences.back().start_at_ms);
}

TEST_F(FaceSync, DetachPlaysHeldVoiceAndDropsLaterMessages) {
  start();
  voice();
  EXPECT_EQ(played(), 0u);
  (void)sent();
  lanes.detach();
  EXPECT_EQ(played(), 320u);
  start();  // no face: opens nothing
  voice();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(lanes.lane_open);
}

TEST_F(FaceSync, TheLeadFollowsTheMedianOfMeasuredDelaysCappedAtTheWait) {
  // Delays 100, 200, 300: the median 200 leads the next sentence.
  for (int i = 0; i < 3; ++i) sentence(1000 + i * 1000, 100 * (i + 1));
  clock = 5000;
  start();
  voice();
  clock = 5050;
  EXPECT_EQ(frame(lanes.counter_now()).due_ms, 5200);
}

// Whatever latency and offset the face service announces, the voice waits at most the wait
// bound past its first chunk, and a frame's due time never wraps around.
TEST_F(FaceSync, TheVoiceLeadStaysWithinTheWaitForAnyAnnouncedTiming) {
  struct Case {
    int64_t offset;
    uint32_t lat;
    int64_t voice_at;  // voice came at 1000, the first frame at 1050
    int64_t due;
  } cases[] = {
      {0, 5000, 1600, 1600},
      {INT64_MAX, 600, 1600, INT64_MAX},
      {INT64_MAX - 100, 600, 1600, INT64_MAX},
      {INT64_MIN, 600, 1050, 0},
      {-200, 600, 1400, 1200},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = rt::unbounded_channel<FaceOutgoing>();
    wire.emplace(std::move(rx));
    lanes.attach(c.offset, c.lat, 600, std::move(tx));
    const size_t before = played();
    clock = 1000;
    start();
    voice();
    clock = 1050;
    const FrameVerdict v = frame(lanes.counter_now());
    EXPECT_TRUE(v.show) << c.offset;
    EXPECT_EQ(v.due_ms, c.due) << c.offset;
    if (c.voice_at > 1050) {
      tick_at(c.voice_at - 1);
      EXPECT_EQ(played(), before) << c.offset;
    }
    tick_at(c.voice_at);
    EXPECT_EQ(played(), before + 320) << c.offset;
    end();
  }
}

// The engine's voice and the face session's writes and passes, as a link runs them: once the
// buffers have their working size, a chunk costs no allocation on either side.
TEST_F(FaceSync, SteadyVoiceAllocatesNothingPerChunk) {
  // Shared with the waker: the fixture's channel may still call it after this body returns.
  auto wakes = std::make_shared<size_t>(0);
  auto wake = std::make_shared<const std::function<void()>>([wakes] { ++*wakes; });
  // The face session's turn; the player's, which takes what was released, is the clear.
  auto session_turn = [&] {
    while (std::optional<FaceOutgoing> m = wire->try_recv()) lanes.recycle(std::move(m->data));
    wire->on_ready(wake);
    for (int tick = 0; tick < 2; ++tick) tick_at(clock + 10);
  };
  wire->on_ready(wake);
  start();
  voice();
  (void)frame(1);
  const std::vector<uint8_t> chunk(640, 1);
  for (int i = 0; i < 60; ++i) {  // held, then released at its start
    lanes_voice(lanes, chunk);
    session_turn();
  }
  ASSERT_GT(played(), 0u);
  test::reset_allocation_count();
  {
    test::CountAllocations counting;
    for (int i = 0; i < 100; ++i) {
      lanes_voice(lanes, chunk);
      session_turn();
      playback_queue_clear(*out);
    }
  }
  EXPECT_EQ(test::allocation_count(), 0u);
  EXPECT_GE(*wakes, 100u);
}

}  // namespace
}  // namespace tolvera
