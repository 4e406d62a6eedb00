#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/session/lanes.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

// The camera pipeline's lanes as the hooks see them: a settable clock, nothing due for
// release unless a test says so, and every flush recorded as text.
class FakeFaceLanes : public FaceLanes {
 public:
  int64_t clock_ms = 1000;
  std::vector<uint8_t> due_voice;  // handed out by the next release_due
  std::vector<std::string> flushed;
  std::vector<int64_t> release_asked;

  int64_t now_ms() override { return clock_ms; }
  void release_due(int64_t now, LaneFlush& out) override {
    release_asked.push_back(now);
    out.released_voice.insert(out.released_voice.end(), due_voice.begin(), due_voice.end());
    due_voice.clear();
  }
  void flush(const LaneFlush& batch) override {
    // Lane traffic and playback never happen under the lock.
    if (mutex.try_lock())
      mutex.unlock();
    else
      ADD_FAILURE() << "flush with the lanes locked";
    flushed.push_back(describe(batch));
  }

  // "S3" lane start, "E3" end, "X3" cancelling end, "V3@20:640" voice chunk (offset ms, bytes),
  // "+640" bytes released to playback.
  static std::string describe(const LaneFlush& f) {
    std::string out;
    for (const auto& m : f.messages) {
      if (!out.empty()) out += ' ';
      switch (m.kind) {
        case LaneMessage::Kind::Start:
          out += 'S';
          out += std::to_string(m.seq);
          break;
        case LaneMessage::Kind::End:
          out += m.cancel ? 'X' : 'E';
          out += std::to_string(m.seq);
          break;
        case LaneMessage::Kind::Voice:
          out += fmt::format("V{}@{}:{}", m.seq, m.offset_ms, m.bytes.size());
          break;
      }
    }
    if (!f.released_voice.empty())
      out += fmt::format("{}+{}", out.empty() ? "" : " ", f.released_voice.size());
    return out;
  }

  // The sentences as the hooks left them, read under the lock.
  std::deque<LaneSentence> sentences_now() {
    MutexLock lock(mutex);
    return sentences;
  }

  void start() { lanes_server_event(*this, ServerKind::AudioStart); }
  void end() { lanes_server_event(*this, ServerKind::AudioEnd); }
  void voice(size_t n) {
    std::vector<uint8_t> bytes(n, 7);
    lanes_voice(*this, bytes);
  }
};

class LaneHooks : public ::testing::Test {
 protected:
  LaneHooks() { lanes.face_active = true; }
  FakeFaceLanes lanes;
};

TEST_F(LaneHooks, SentenceStartsHoldsVoiceAndEnds) {
  lanes.start();
  EXPECT_TRUE(lanes.lane_open);
  lanes.voice(640);
  lanes.clock_ms += 20;
  lanes.voice(320);
  lanes.end();
  EXPECT_FALSE(lanes.lane_open);
  EXPECT_EQ(lanes.flushed, (std::vector<std::string>{"S1", "V1@0:640", "V1@20:320", "E1"}));
  ASSERT_EQ(lanes.sentences_now().size(), 1u);
  const LaneSentence s = lanes.sentences_now().back();
  EXPECT_EQ(s.held.size(), 960u);  // waits for the face frames
  EXPECT_EQ(s.started_ms, 1000);
  EXPECT_TRUE(s.ended);
  EXPECT_FALSE(s.release_at_once);
  EXPECT_EQ(lanes.release_asked, (std::vector<int64_t>{1000, 1020, 1020}));
}

TEST_F(LaneHooks, SecondStartCutsTheOpenSentenceAndPlaysItsVoice) {
  lanes.start();
  lanes.voice(640);
  lanes.start();
  EXPECT_EQ(lanes.flushed.back(), "X1 S2 +640");
  EXPECT_TRUE(lanes.sentences_now().front().ended);
  EXPECT_TRUE(lanes.sentences_now().front().held.empty());
}

TEST_F(LaneHooks, EndWithoutVoiceReleasesAtOnce) {
  lanes.start();
  lanes.end();
  EXPECT_TRUE(lanes.sentences_now().back().release_at_once);
}

TEST_F(LaneHooks, FifthSentenceDropsTheOldestWithItsVoice) {
  lanes.start();
  lanes.voice(640);
  lanes.end();
  for (int i = 0; i < 4; ++i) {
    lanes.start();
    lanes.end();
  }
  ASSERT_EQ(lanes.sentences_now().size(), 4u);
  EXPECT_EQ(lanes.sentences_now().front().seq, 2u);
  EXPECT_EQ(lanes.flushed.back(), "E5");  // the dropped voice is never played
}

TEST_F(LaneHooks, FallbackReleasesVoiceAsItArrivesAndStillSendsIt) {
  lanes.fallback = true;
  lanes.start();
  lanes.voice(640);
  EXPECT_EQ(lanes.flushed.back(), "V1@0:640 +640");
  EXPECT_TRUE(lanes.sentences_now().back().released);
}

TEST_F(LaneHooks, VoiceWithoutSentenceIsPlayedAtOnce) {
  lanes.lane_open = true;
  lanes.voice(640);
  EXPECT_EQ(lanes.flushed, (std::vector<std::string>{"+640"}));
}

TEST_F(LaneHooks, ResetAfterReconnectCancelsTheOpenSentence) {
  lanes.start();
  lanes.voice(640);
  lanes_session_reset(lanes);
  EXPECT_EQ(lanes.flushed.back(), "X1 +640");
  EXPECT_FALSE(lanes.lane_open);
  // A sentence already released and empty needs no second end.
  lanes_session_reset(lanes);
  EXPECT_EQ(lanes.flushed.back(), "");
}

TEST_F(LaneHooks, EventsOutsideTheirStateAreIgnored) {
  lanes.face_active = false;
  lanes.start();
  lanes.end();
  lanes_server_event(lanes, read_server_fields(json{{"type", "audio_chunk"}}).kind);
  lanes_server_event(lanes, read_server_fields(json::array()).kind);
  EXPECT_TRUE(lanes.flushed.empty());
  EXPECT_TRUE(lanes.sentences_now().empty());
}

TEST_F(LaneHooks, CounterSkipsZeroAndVoiceCarriesTheLow16Bits) {
  {
    MutexLock lock(lanes.mutex);
    lanes.counter = 0xFFFFFFFEu;
  }
  lanes.start();
  lanes.voice(32);
  lanes.start();
  EXPECT_EQ(lanes.flushed[0], "S4294967295");
  EXPECT_EQ(lanes.flushed[1], "V65535@0:32");
  EXPECT_EQ(lanes.flushed[2], "X4294967295 S1 +32");
}

TEST_F(LaneHooks, DueVoiceIsAddedToTheFlush) {
  lanes.start();
  lanes.due_voice.assign(100, 1);
  lanes.voice(64);
  EXPECT_EQ(lanes.flushed.back(), "V1@0:64 +100");
}

}  // namespace
}  // namespace tolvera
