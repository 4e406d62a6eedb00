// The idle card: its colours and layout in both delivered formats, and that it is drawn once
// per format, also when drawing fails.
#include <gtest/gtest.h>

#include "ring_fixture.hpp"

namespace qcam::test {
namespace {

struct Nv12 {
  const std::vector<uint8_t>& bytes;
  uint32_t w, h;
  uint8_t y(uint32_t x, uint32_t yy) const { return bytes[size_t{yy} * w + x]; }
  uint8_t u(uint32_t x, uint32_t yy) const {
    return bytes[size_t{w} * h + (yy / 2) * w + (x & ~1u)];
  }
  uint8_t v(uint32_t x, uint32_t yy) const {
    return bytes[size_t{w} * h + (yy / 2) * w + (x & ~1u) + 1];
  }
};

TEST(IdleCard, Nv12CardIsStableWithTheGivenBackgroundAndBadge) {
  ReaderRig rig;
  rig.mappings->refuse_create = {{kGlobalName, true}, {kLocalName, true}};
  RingReader reader(rig.env());
  reader.BeginStream(kFourccNv12, 1280, 720, 3000);
  Picture first(kFourccNv12, 1280, 720);
  reader.ReadFrame(first.planes);
  for (int i = 0; i < 3; ++i) {
    Picture again(kFourccNv12, 1280, 720);
    reader.ReadFrame(again.planes);
    EXPECT_EQ(again.bytes, first.bytes) << i;
  }
  Nv12 card{first.bytes, 1280, 720};
  EXPECT_EQ(card.y(10, 10), 26);
  EXPECT_EQ(card.u(10, 10), 130);
  EXPECT_EQ(card.v(10, 10), 128);
  // Inside the badge, clear of its corner and of the letter.
  EXPECT_EQ(card.y(570, 240), 151);
  EXPECT_EQ(card.u(570, 240), 53);
  EXPECT_EQ(card.v(570, 240), 106);
  // The badge covers columns 556..723 and rows 224..391.
  struct Edge {
    uint32_t x, y;
    bool badge;
  } edges[] = {{555, 300, false}, {556, 300, true}, {723, 300, true}, {724, 300, false},
               {600, 223, false}, {600, 224, true}, {600, 391, true}, {600, 392, false}};
  for (const Edge& e : edges) EXPECT_EQ(card.y(e.x, e.y), e.badge ? 151 : 26) << e.x << "," << e.y;
  // The word lies below the badge: something brighter than the background across row 470.
  uint8_t brightest = 0;
  for (uint32_t x = 500; x < 780; ++x) brightest = std::max(brightest, card.y(x, 470));
  EXPECT_GT(brightest, 100);
  EXPECT_EQ(rig.renders, 1);
}

TEST(IdleCard, BgraCardBackground) {
  ReaderRig rig;
  RingReader reader(rig.env());
  Picture card(kFourccBgra, 1280, 720);
  ASSERT_TRUE(reader.DeliverIdleCard(card.planes));
  EXPECT_EQ((std::vector<uint8_t>(card.bytes.begin(), card.bytes.begin() + 4)),
            (std::vector<uint8_t>{15, 11, 11, 255}));
  size_t badge = (size_t{240} * 1280 + 570) * 4;
  EXPECT_EQ((std::vector<uint8_t>(card.bytes.begin() + badge, card.bytes.begin() + badge + 4)),
            (std::vector<uint8_t>{0, 185, 118, 255}));
}

TEST(IdleCard, DrawnAgainOnlyWhenTheFormatChanges) {
  ReaderRig rig;
  RingReader reader(rig.env());
  struct Step {
    uint32_t fourcc, w, h;
    int renders;
  } steps[] = {{kFourccNv12, 1280, 720, 1}, {kFourccNv12, 1280, 720, 1},
               {kFourccNv12, 640, 360, 2},  {kFourccNv12, 640, 360, 2},
               {kFourccNv12, 1280, 720, 3}, {kFourccBgra, 1280, 720, 4}};
  for (const Step& s : steps) {
    Picture card(s.fourcc, s.w, s.h);
    reader.DeliverIdleCard(card.planes);
    EXPECT_EQ(rig.renders, s.renders) << s.w << "x" << s.h;
  }
  // At 640 x 360 the badge covers columns 278..361.
  Picture small(kFourccNv12, 640, 360);
  reader.DeliverIdleCard(small.planes);
  Nv12 card{small.bytes, 640, 360};
  EXPECT_EQ(card.y(277, 150), 26);
  EXPECT_EQ(card.y(278, 150), 151);
  EXPECT_EQ(card.y(361, 150), 151);
  EXPECT_EQ(card.y(362, 150), 26);
}

TEST(IdleCard, AFailedDrawingLeavesThePlainBackgroundUntilTheFormatChanges) {
  // Wider than any drawing surface can be.
  ReaderRig rig;
  RingReader reader(rig.env());
  for (int i = 0; i < 3; ++i) {
    Picture card(kFourccBgra, 20000, 2);
    EXPECT_TRUE(reader.DeliverIdleCard(card.planes));
    EXPECT_EQ((std::vector<uint8_t>(card.bytes.end() - 4, card.bytes.end())),
              (std::vector<uint8_t>{15, 11, 11, 255}));
  }
  EXPECT_EQ(rig.renders, 1);
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_TRUE(rig.lines[0].starts_with("[TolveraCamera] idle card: CreateDIBSection failed ("))
      << rig.lines[0];
}

}  // namespace
}  // namespace qcam::test
