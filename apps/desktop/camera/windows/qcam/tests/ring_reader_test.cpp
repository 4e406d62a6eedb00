// The frame ring consumer: conversions, the freshness and sequence rules, the slot checks that
// stand between the ring's numbers and a copy, the mappings it opens, and its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ring_fixture.hpp"

namespace qcam::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecond = 10'000'000;

TEST(ScaleConvert, ConvertsAndScalesAsTheTableSays) {
  struct Case {
    const char* name;
    uint8_t b, g, r;
    uint8_t y, u, v;
  } cases[] = {{"white", 255, 255, 255, 235, 127, 128},
               {"black", 0, 0, 0, 16, 128, 128},
               {"red", 0, 0, 255, 63, 102, 240}};
  for (const Case& c : cases) {
    Picture src(kFourccBgra, 4, 2), dst(kFourccNv12, 4, 2);
    for (size_t i = 0; i < src.bytes.size(); i += 4) {
      src.bytes[i] = c.b, src.bytes[i + 1] = c.g, src.bytes[i + 2] = c.r, src.bytes[i + 3] = 0;
    }
    ASSERT_TRUE(ScaleConvert(src.planes, dst.planes));
    EXPECT_EQ(dst.bytes[0], c.y) << c.name;
    EXPECT_EQ(dst.bytes[8], c.u) << c.name;
    EXPECT_EQ(dst.bytes[9], c.v) << c.name;
  }
  struct Back {
    uint8_t y, u, v, bgr;
  } back[] = {{235, 128, 128, 255}, {16, 128, 128, 0}};
  for (const Back& c : back) {
    Picture src(kFourccNv12, 2, 2), dst(kFourccBgra, 2, 2);
    std::fill(src.bytes.begin(), src.bytes.begin() + 4, c.y);
    src.bytes[4] = c.u, src.bytes[5] = c.v;
    ASSERT_TRUE(ScaleConvert(src.planes, dst.planes));
    EXPECT_EQ((std::vector<uint8_t>(dst.bytes.begin(), dst.bytes.begin() + 4)),
              (std::vector<uint8_t>{c.bgr, c.bgr, c.bgr, 255}));
  }
}

TEST(ScaleConvert, NearestPixelWithCentringAndRefusals) {
  // Doubling repeats every luma pixel as a 2 x 2 block; halving takes the even columns.
  Picture small(kFourccNv12, 4, 2), big(kFourccNv12, 8, 4);
  for (uint8_t i = 0; i < 8; ++i) small.bytes[i] = static_cast<uint8_t>(10 * i);
  ASSERT_TRUE(ScaleConvert(small.planes, big.planes));
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      EXPECT_EQ(big.bytes[y * 8 + x], small.bytes[(y / 2) * 4 + x / 2]) << x << "," << y;
    }
  }
  Picture wide(kFourccBgra, 4, 1), half(kFourccBgra, 2, 1);
  for (uint8_t i = 0; i < 16; ++i) wide.bytes[i] = i;
  ASSERT_TRUE(ScaleConvert(wide.planes, half.planes));
  EXPECT_EQ(half.bytes, (std::vector<uint8_t>{0, 1, 2, 255, 8, 9, 10, 255}));

  Picture ok(kFourccNv12, 2, 2);
  PlaneSet unknown = ok.planes;
  unknown.fourcc = 0x32424752;
  PlaneSet empty = ok.planes;
  empty.width = 0;
  EXPECT_FALSE(ScaleConvert(unknown, ok.planes));
  EXPECT_FALSE(ScaleConvert(ok.planes, unknown));
  EXPECT_FALSE(ScaleConvert(empty, ok.planes));
  EXPECT_FALSE(ScaleConvert(ok.planes, empty));
}

TEST(RingReader, WithoutRingEverySampleIsTheIdleCardAndTheStateIsLoggedOnce) {
  ReaderRig rig;
  rig.mappings->refuse_create = {{kGlobalName, true}, {kLocalName, true}};
  RingReader reader(rig.env());
  reader.BeginStream(kFourccNv12, 64, 36, 3000);
  Picture card(kFourccNv12, 64, 36);
  reader.DeliverIdleCard(card.planes);
  for (int i = 0; i < 10; ++i) {
    Picture sample(kFourccNv12, 64, 36);
    reader.ReadFrame(sample.planes);
    EXPECT_EQ(sample.bytes, card.bytes) << i;
    rig.clock->advance(250ms);
  }
  EXPECT_EQ(rig.count("source state: idle card (no ring)"), 1);
  EXPECT_EQ(rig.count("stream begin NV12 64x36 fps_x100=3000"), 1);
  // One attempt a second at most over 2.25 s: the begin's, then at 1 s and 2 s.
  EXPECT_EQ(rig.count("CreateFileMapping(Local\\TolveraCamera.v1) failed: refused"), 3);
}

TEST(RingReader, ProducerFreshnessDecidesBetweenFrameAndIdleCard) {
  struct Case {
    const char* name;
    int64_t age;  // now - heartbeat; 0 means a heartbeat of 0
    bool live;
  } cases[] = {{"1.4 s old", 14 * kSecond / 10, true},
               {"1.4 s ahead", -14 * kSecond / 10, true},
               {"1.6 s old", 16 * kSecond / 10, false},
               {"1.6 s ahead", -16 * kSecond / 10, false},
               {"never", 0, false}};
  for (const Case& c : cases) {
    ReaderRig rig;
    RingView ring = rig.mappings->make(kGlobalName);
    RingReader reader(rig.env());
    reader.BeginStream(kFourccNv12, 4, 2, 3000);
    int64_t heartbeat = c.age == 0 ? 0 : rig.now() - c.age;
    publish(ring, {4, 2, kFourccNv12, 4, 12}, 0x77, heartbeat);
    Picture sample(kFourccNv12, 4, 2);
    reader.ReadFrame(sample.planes);
    EXPECT_EQ(sample.bytes[0] == 0x77, c.live) << c.name;
    EXPECT_EQ(ring.u64(kDeliveredFrames), c.live ? 1u : 0u) << c.name;
    EXPECT_EQ(ring.u64(kIdleFrames), c.live ? 0u : 1u) << c.name;
    EXPECT_EQ(ring.i64(kConsumerHeartbeat), rig.now()) << c.name;
  }
}

TEST(RingReader, HeldFrameRepeatsAndAStaleProducerDropsIt) {
  ReaderRig rig;
  RingView ring = rig.mappings->make(kGlobalName);
  RingReader reader(rig.env());
  reader.BeginStream(kFourccBgra, 2, 2, 3000);
  Picture sample(kFourccBgra, 2, 2);
  // Alive but nothing published yet.
  ring.set_i64(kProducerHeartbeat, rig.now());
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(rig.count("source state: idle card (producer stale)"), 1);
  publish(ring, {2, 2, kFourccBgra, 8, 16}, 0x40, rig.now());
  reader.ReadFrame(sample.planes);
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(sample.bytes[0], 0x40);
  EXPECT_EQ(reader.LastReadAttempts(), 0);  // the same seq is not read again
  EXPECT_EQ(ring.u64(kDeliveredFrames), 2u);
  EXPECT_EQ(ring.u64(kIdleFrames), 1u);
  EXPECT_EQ(rig.count("source state: live"), 1);
  // Stale: the held frame is dropped, so the same seq is read afresh once the producer is back.
  rig.clock->advance(2s);
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(sample.bytes[0], 15);
  ring.set_i64(kProducerHeartbeat, rig.now());
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(reader.LastReadAttempts(), 1);
  EXPECT_EQ(sample.bytes[0], 0x40);
}

TEST(RingReader, ACommitThatNeverMatchesIsTriedExactlyThreeTimes) {
  for (bool held : {false, true}) {
    ReaderRig rig;
    RingView ring = rig.mappings->make(kGlobalName);
    RingReader reader(rig.env());
    reader.BeginStream(kFourccNv12, 4, 2, 3000);
    Picture sample(kFourccNv12, 4, 2);
    if (held) {
      publish(ring, {4, 2, kFourccNv12, 4, 12}, 0x33, rig.now());
      reader.ReadFrame(sample.planes);
    }
    int64_t seq = publish(ring, {4, 2, kFourccNv12, 4, 12}, 0x99, rig.now());
    RingView{ring.slot(static_cast<uint32_t>(seq % kSlotCount))}.set_i64(kSlotCommit, seq - 1);
    uint64_t live = ring.u64(kDeliveredFrames), idle = ring.u64(kIdleFrames);
    reader.ReadFrame(sample.planes);
    EXPECT_EQ(reader.LastReadAttempts(), 3) << held;
    EXPECT_EQ(sample.bytes[0], held ? 0x33 : 26) << held;
    EXPECT_EQ(ring.u64(kDeliveredFrames) - live, held ? 1u : 0u) << held;
    EXPECT_EQ(ring.u64(kIdleFrames) - idle, 1u) << held;
  }
}

// The producer starts rewriting the slot while it is being copied: the copy is thrown away and
// the frame held before stays whole.
TEST(RingReader, ACopyOverwrittenMeanwhileNeverReplacesTheHeldFrame) {
  ReaderRig rig;
  RingView ring = rig.mappings->make(kGlobalName);
  RingReader reader(rig.env());
  reader.BeginStream(kFourccNv12, 4, 2, 3000);
  Picture sample(kFourccNv12, 4, 2);
  publish(ring, {4, 2, kFourccNv12, 4, 12}, 0x33, rig.now());
  reader.ReadFrame(sample.planes);
  int64_t seq = publish(ring, {4, 2, kFourccNv12, 4, 12}, 0x99, rig.now());
  RingView{ring.slot(static_cast<uint32_t>(seq % kSlotCount))}.set_i64(kSlotBegin,
                                                                       seq + kSlotCount);
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(reader.LastReadAttempts(), 3);
  EXPECT_EQ(sample.bytes, std::vector<uint8_t>(12, 0x33));
  EXPECT_EQ(ring.u64(kDeliveredFrames), 2u);
  // Once the slot is whole again its frame comes through.
  RingView{ring.slot(static_cast<uint32_t>(seq % kSlotCount))}.set_i64(kSlotBegin, seq);
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(sample.bytes, std::vector<uint8_t>(12, 0x99));
}

TEST(RingReader, ARingOfAnotherLayoutIsNotRead) {
  struct Case {
    size_t at;
    uint32_t value;
  } cases[] = {{kVersionAt, kVersion + 1}, {kMagic, 0x4D414352}, {kSlotCountAt, kSlotCount + 1}};
  for (const Case& c : cases) {
    ReaderRig rig;
    RingView ring = rig.mappings->make(kGlobalName);
    RingReader reader(rig.env());
    reader.BeginStream(kFourccNv12, 4, 2, 3000);
    publish(ring, {4, 2, kFourccNv12, 4, 12}, 0x99, rig.now());
    ring.set_u32(c.at, c.value);
    Picture sample(kFourccNv12, 4, 2);
    reader.ReadFrame(sample.planes);
    EXPECT_NE(sample.bytes[0], 0x99) << c.at;
    EXPECT_EQ(ring.u64(kDeliveredFrames), 0u) << c.at;
    EXPECT_EQ(rig.count("source state: idle card (no ring)"), 1) << c.at;
  }
}

TEST(RingReader, SlotHeadersThatDoNotFitAreRefusedBeforeAnyCopy) {
  constexpr uint32_t kHuge = 0x80000000;
  struct Case {
    const char* name;
    Slot slot;
  } cases[] = {
      {"NV12 stride 0x80000000", {1280, 720, kFourccNv12, kHuge, kSlotCapacity}},
      {"BGRA stride 0x80000000", {640, 360, kFourccBgra, kHuge, kSlotCapacity}},
      {"NV12 stride 0x80000000, data bytes max", {2, 2, kFourccNv12, kHuge, 0xFFFFFFFF}},
      {"odd NV12 width", {641, 360, kFourccNv12, 641, kSlotCapacity}},
      {"NV12 data below the need", {640, 360, kFourccNv12, 640, 640 * 360 * 3 / 2 - 1}},
      {"stride below the width", {640, 360, kFourccBgra, 2556, kSlotCapacity}},
      {"too wide", {1282, 720, kFourccNv12, 1282, kSlotCapacity}},
      {"no height", {640, 0, kFourccNv12, 640, kSlotCapacity}},
      {"data bytes beyond a slot", {640, 360, kFourccBgra, 2560, kSlotCapacity + 1}},
      {"unknown format", {640, 360, 0x32424752, 1920, kSlotCapacity}},
  };
  for (const Case& c : cases) {
    ReaderRig rig;
    RingView ring = rig.mappings->make(kGlobalName);
    RingReader reader(rig.env());
    reader.BeginStream(kFourccNv12, 1280, 720, 3000);
    publish(ring, c.slot, 0x99, rig.now());
    Picture sample(kFourccNv12, 1280, 720);
    reader.ReadFrame(sample.planes);
    EXPECT_EQ(reader.LastReadAttempts(), 1) << c.name;      // a stable bad header is not retried
    EXPECT_EQ(sample.bytes[10 * 1280 + 10], 26) << c.name;  // the idle card
    EXPECT_EQ(ring.u64(kIdleFrames), 1u) << c.name;
    EXPECT_EQ(ring.u64(kDeliveredFrames), 0u) << c.name;
  }
}

TEST(RingReader, RequestIsAnnouncedKeptAndCleared) {
  ReaderRig rig;
  RingView ring = rig.mappings->make(kGlobalName);
  RingReader reader(rig.env());
  reader.BeginStream(kFourccBgra, 1280, 720, 3000);
  EXPECT_EQ(ring.u32(kRequestWidth), 1280u);
  EXPECT_EQ(ring.u32(kRequestHeight), 720u);
  EXPECT_EQ(ring.u32(kRequestFourcc), kFourccBgra);
  EXPECT_EQ(ring.u32(kRequestRate), 3000u);
  EXPECT_EQ(ring.i64(kConsumerHeartbeat), rig.now());
  // Another process cleared it: the next sample writes the whole request again.
  ring.set_u32(kRequestWidth, 0);
  ring.set_u32(kRequestRate, 0);
  Picture sample(kFourccBgra, 1280, 720);
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(ring.u32(kRequestWidth), 1280u);
  EXPECT_EQ(ring.u32(kRequestRate), 3000u);
  int64_t heartbeat = ring.i64(kConsumerHeartbeat);
  reader.EndStream();
  for (size_t at : {kRequestWidth, kRequestHeight, kRequestFourcc, kRequestRate}) {
    EXPECT_EQ(ring.u32(at), 0u) << at;
  }
  EXPECT_EQ(ring.i64(kConsumerHeartbeat), heartbeat);
  EXPECT_EQ(rig.count("stream end"), 1);
  reader.EndStream();
  EXPECT_EQ(rig.count("stream end"), 1);
}

TEST(RingReader, LocalRingMadeWhenGlobalFailsThenReplacedByGlobal) {
  ReaderRig rig;
  rig.mappings->refuse_create = {{kGlobalName, true}};
  RingReader reader(rig.env());
  reader.BeginStream(kFourccNv12, 640, 360, 3000);
  ASSERT_TRUE(rig.mappings->objects.count(kLocalName));
  RingView local{rig.mappings->objects[kLocalName]->data()};
  EXPECT_EQ(std::memcmp(local.base, "QCAM", 4), 0);
  EXPECT_EQ(local.i64(kLatest), -1);
  uint32_t defaults[] = {1, 4096, 3, 3686464, 3686400, 1280, 720};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(local.u32(4 + 4 * i), defaults[i]) << i;
  EXPECT_EQ(local.u32(kRequestWidth), 640u);
  EXPECT_EQ(rig.count("ring Local\\TolveraCamera.v1 created"), 1);

  // A second later Global is tried again and still fails; from then on every 5 s.
  Picture sample(kFourccNv12, 640, 360);
  rig.clock->advance(1s);
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(rig.count("CreateFileMapping(Global\\TolveraCamera.v1) failed: refused"), 2);
  RingView global = rig.mappings->make(kGlobalName);
  rig.clock->advance(4900ms);
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(global.i64(kConsumerHeartbeat), 0);
  rig.clock->advance(100ms);
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(rig.count("ring Global\\TolveraCamera.v1 opened"), 1);
  EXPECT_EQ(global.u32(kRequestWidth), 640u);
  EXPECT_EQ(global.i64(kConsumerHeartbeat), rig.now());
}

TEST(RingReader, AMappingSmallerThanTheRingIsNotRead) {
  ReaderRig rig;
  rig.mappings->objects[kGlobalName] = std::make_shared<std::vector<uint8_t>>(4096, 0);
  rig.mappings->refuse_create = {{kLocalName, true}};
  RingReader reader(rig.env());
  reader.BeginStream(kFourccNv12, 64, 36, 3000);
  Picture sample(kFourccNv12, 64, 36);
  reader.ReadFrame(sample.planes);
  EXPECT_EQ(rig.count("MapViewOfFile failed: 87"), 1);
  EXPECT_EQ(rig.count("source state: idle card (no ring)"), 1);
}

TEST(RingReader, ThePlatformsSharedMemoryCarriesTheRing) {
  setenv("TOLVERA_IPC_PREFIX", ("qcamtest" + std::to_string(getpid()) + ".").c_str(), 1);
  ReaderRig rig;
  RingEnv env = rig.env();
  env.mappings = SystemRingMappings();
  RingReader reader(env);
  reader.BeginStream(kFourccNv12, 640, 360, 3000);
  auto other = tolvera::platform::shared_memory_open(kGlobalName);
  ASSERT_TRUE(other.has_value());
  RingView ring{(*other)->data()};
  EXPECT_EQ(std::memcmp(ring.base, "QCAM", 4), 0);
  EXPECT_EQ(ring.u32(kRequestHeight), 360u);
  EXPECT_EQ(rig.count("ring Global\\TolveraCamera.v1 created"), 1);
}

// Another process shrinks the shared object while the reader has it mapped: reading the lost
// pages would end the reader with a bus error, so the ring is let go and the idle card shown.
TEST(RingReader, ARingTruncatedUnderTheViewIsLetGoUnread) {
  setenv("TOLVERA_IPC_PREFIX", ("qcamcut" + std::to_string(getpid()) + ".").c_str(), 1);
  ReaderRig rig;
  RingEnv env = rig.env();
  env.mappings = SystemRingMappings();
  RingReader reader(env);
  reader.BeginStream(kFourccNv12, 640, 360, 3000);
  auto other = tolvera::platform::shared_memory_open(kGlobalName);
  ASSERT_TRUE(other.has_value());
  RingView ring{(*other)->data()};
  publish(ring, {640, 360, kFourccNv12, 640, 640 * 360 * 3 / 2}, 0x99, rig.now());
  Picture sample(kFourccNv12, 640, 360);
  reader.ReadFrame(sample.planes);
  ASSERT_EQ(sample.bytes[0], 0x99);
  // A newer frame waits in a slot past the first page when the object shrinks.
  publish(ring, {640, 360, kFourccNv12, 640, 640 * 360 * 3 / 2}, 0x55, rig.now());
  std::string system_name = tolvera::platform::ipc_system_name(kGlobalName);
  int fd = shm_open(system_name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  for (int i = 0; i < 3; ++i) {
    reader.ReadFrame(sample.planes);
    EXPECT_EQ(sample.bytes[10 * 640 + 10], 26) << i;  // the idle card
    rig.clock->advance(1s);
  }
  EXPECT_EQ(rig.count("ring Global\\TolveraCamera.v1 truncated to 4096 bytes"), 1);
  EXPECT_GE(rig.count("MapViewOfFile failed: 87"), 1);
  reader.EndStream();
  EXPECT_EQ(rig.count("stream end"), 1);
}

}  // namespace
}  // namespace qcam::test
