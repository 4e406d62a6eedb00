#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/vcam/ring.hpp"
#include "engine/vcam/sink.hpp"
#include "platform/log.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/child_process.hpp"
#include "support/ipc_prefix.hpp"

namespace tolvera {
namespace {

using namespace ring;
using platform::fake::ManualClock;

VcamFrame grey(uint32_t w, uint32_t h, uint8_t v) {
  VcamFrame f = vcam_frame_blank(w, h);
  std::fill(f.bytes.begin(), f.bytes.end(), v);
  return f;
}

// Plays the consumer in this process: holds the Global ring and asks for a size.
struct Consumer {
  std::unique_ptr<platform::SharedMemory> memory;
  RingView view;
  Consumer() {
    memory = std::move(*platform::shared_memory_create(kGlobalName, kMappingSize, false));
    view = *ring_header_init(memory->data());
  }
  void request(uint32_t w, uint32_t h, uint32_t fourcc, int64_t heartbeat) {
    view.set_u32(kRequestWidth, w);
    view.set_u32(kRequestHeight, h);
    view.set_u32(kRequestFourcc, fourcc);
    view.set_i64(kConsumerHeartbeat, heartbeat);
  }
};

struct SlotFields {
  int64_t begin, commit;
  uint32_t w, h, fourcc, stride, bytes;
};
SlotFields slot_fields(const RingView& ring, uint32_t index) {
  RingView s{ring.slot(index)};
  return {s.i64(kSlotBegin),  s.i64(kSlotCommit),      s.u32(kSlotWidth),    s.u32(kSlotHeight),
          s.u32(kSlotFourcc), s.u32(kSlotStrideField), s.u32(kSlotDataBytes)};
}

TEST(VcamRing, NewRingGetsTheDefaultsAndFramesGoRoundTheSlots) {
  auto clock = std::make_shared<ManualClock>();
  RingOutput out(clock);
  ASSERT_EQ(out.kind(), RingKind::Local);
  RingMapping probe = ring_open(true);
  const RingView& r = probe.view;
  EXPECT_EQ(std::memcmp(r.base, "QCAM", 4), 0);
  uint32_t expected[] = {1, 4096, 3, 3686464, 3686400, 1280, 720};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(r.u32(4 + 4 * i), expected[i]) << i;
  EXPECT_EQ(r.i64(kLatest), -1);
  EXPECT_EQ(out.connected(), 0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(out.push(grey(64, 36, 80), i != 2));
  EXPECT_EQ(r.i64(kLatest), 3);
  SlotFields s0 = slot_fields(r, 0);
  EXPECT_EQ(s0.begin, 3);
  EXPECT_EQ(s0.commit, 3);
  EXPECT_EQ(slot_fields(r, 2).commit, 2);
  EXPECT_EQ(r.u32(kProducerMode), 1u);
  EXPECT_EQ(r.u32(kProducerPid), static_cast<uint32_t>(platform::process_id()));
  EXPECT_EQ(r.i64(kProducerHeartbeat), unix_time_100ns(*clock));
  ASSERT_TRUE(out.push(grey(64, 36, 80), false));
  EXPECT_EQ(r.u32(kProducerMode), 2u);
}

TEST(VcamRing, WritesTheSizeAndFormatAFreshConsumerAsksFor) {
  auto clock = std::make_shared<ManualClock>();
  Consumer consumer;
  RingOutput out(clock);
  ASSERT_EQ(out.kind(), RingKind::Global);
  int64_t now = unix_time_100ns(*clock);
  struct Case {
    uint32_t w, h, fourcc;
    int64_t age;
    SlotFields want;  // begin/commit not compared
  } cases[] = {
      {640, 360, kFourccNv12, 0, {0, 0, 640, 360, kFourccNv12, 640, 345600}},
      {1280, 720, kFourccBgra, 0, {0, 0, 1280, 720, kFourccBgra, 5120, 3686400}},
      {640, 360, kFourccNv12, kStale100ns, {0, 0, 1280, 720, kFourccNv12, 1280, 1382400}},
      {640, 360, kFourccBgra, kStale100ns - 1, {0, 0, 640, 360, kFourccBgra, 2560, 921600}},
      {1920, 1080, kFourccNv12, 0, {0, 0, 1280, 720, kFourccNv12, 1280, 1382400}},
      {1282, 720, kFourccNv12, 0, {0, 0, 1280, 720, kFourccNv12, 1280, 1382400}},
      {1280, 722, kFourccBgra, 0, {0, 0, 1280, 720, kFourccBgra, 5120, 3686400}},
      {0, 360, kFourccNv12, 0, {0, 0, 1280, 720, kFourccNv12, 1280, 1382400}},
      {640, 0, kFourccNv12, 0, {0, 0, 640, 0, kFourccNv12, 640, 0}},
      {640, 360, 0, 0, {0, 0, 640, 360, kFourccNv12, 640, 345600}},
  };
  for (const Case& c : cases) {
    consumer.request(c.w, c.h, c.fourcc, now - c.age);
    ASSERT_TRUE(out.push(grey(320, 180, 50), true));
    int64_t latest = consumer.view.i64(kLatest);
    SlotFields got = slot_fields(consumer.view, static_cast<uint32_t>(latest % 3));
    EXPECT_EQ(got.w, c.want.w) << c.w << "x" << c.h << " age " << c.age;
    EXPECT_EQ(got.h, c.want.h) << c.w << "x" << c.h;
    EXPECT_EQ(got.fourcc, c.want.fourcc) << c.w << "x" << c.h;
    EXPECT_EQ(got.stride, c.want.stride) << c.w << "x" << c.h;
    EXPECT_EQ(got.bytes, c.want.bytes) << c.w << "x" << c.h;
  }
  consumer.request(640, 360, kFourccNv12, now);
  EXPECT_EQ(out.connected(), 1);
  EXPECT_EQ(out.wanted_size(), std::make_pair(640u, 360u));
  consumer.request(1920, 1080, kFourccNv12, now);
  EXPECT_EQ(out.wanted_size(), std::make_pair(1920u, 1080u));  // as asked, not bounded
  consumer.request(640, 360, kFourccNv12, now - kStale100ns);
  EXPECT_EQ(out.connected(), 0);
  EXPECT_EQ(out.wanted_size(), std::make_pair(1280u, 720u));
}

TEST(VcamRing, RefusesARingOfAnotherVersion) {
  auto held = platform::shared_memory_create(kLocalName, kMappingSize, false);
  ASSERT_TRUE(held);
  uint32_t version = 2;
  std::memcpy((*held)->data() + 4, &version, 4);
  std::memcpy((*held)->data(), "QCAM", 4);
  std::vector<std::string> warnings;
  auto previous = log::set_sink([&](const log::Record& r) {
    if (r.level == log::Level::Warn) warnings.emplace_back(r.message);
  });
  RingMapping ring = ring_open(true);
  log::set_sink(previous);
  EXPECT_EQ(ring.kind, RingKind::None);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[vcam] ring: BadVersion(2)");
}

TEST(VcamRing, WithoutAMappingRetriesOnceASecondAndMovesToTheGlobalRing) {
  auto clock = std::make_shared<ManualClock>();
  const std::string prefix = std::getenv("TOLVERA_IPC_PREFIX");
  // A name the system refuses: no ring can be opened or created.
  setenv("TOLVERA_IPC_PREFIX", "no/such/", 1);
  RingOutput out(clock);
  setenv("TOLVERA_IPC_PREFIX", prefix.c_str(), 1);
  ASSERT_EQ(out.kind(), RingKind::None);
  EXPECT_EQ(out.connected(), 2);
  EXPECT_EQ(out.push(grey(8, 8, 1), true), std::unexpected(std::string("ring unavailable")));
  Consumer consumer;
  clock->advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(out.push(grey(8, 8, 1), true),
            std::unexpected(std::string("ring unavailable")));  // not a second yet
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(out.push(grey(8, 8, 1), true));
  EXPECT_EQ(out.kind(), RingKind::Global);
  EXPECT_EQ(consumer.view.i64(kLatest), 0);
}

TEST(VcamRing, ALocalRingGivesWayToTheGlobalOne) {
  auto clock = std::make_shared<ManualClock>();
  RingOutput out(clock);
  ASSERT_EQ(out.kind(), RingKind::Local);
  ASSERT_TRUE(out.push(grey(8, 8, 1), true));
  Consumer consumer;
  clock->advance(std::chrono::milliseconds(1001));
  ASSERT_TRUE(out.push(grey(8, 8, 1), true));
  EXPECT_EQ(out.kind(), RingKind::Global);
  EXPECT_EQ(consumer.view.i64(kLatest), 0);
  // The Local ring went with its last holder.
  EXPECT_FALSE(platform::shared_memory_open(kLocalName));
}

TEST(VcamRing, AConsumerInAnotherProcessSeesWholeFramesInOrder) {
  std::atomic<bool> done{false};
  std::thread producer([&] {
    RingOutput out(platform::make_system_clock());
    uint8_t shade = 16;
    while (!done.load()) {
      (void)out.push(grey(1280, 720, shade), true);
      shade = shade >= 230 ? 16 : shade + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  test::ExecOptions options;
  options.timeout = std::chrono::seconds(120);
  for (auto [format, seconds] : {std::pair{"NV12", "10"}, std::pair{"BGRA", "4"}}) {
    auto result = test::run_program(TOLVERA_RING_READER, {seconds, "640", "360", format}, options);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    int frames = 0, torn = -1, backwards = -1;
    std::sscanf(result.out.c_str(), "frames %d torn %d backwards %d", &frames, &torn, &backwards);
    // A stream, not a rate: an instrumented build on a loaded machine writes few frames a
    // second, and the rate is the producer benchmark's to judge.
    EXPECT_GT(frames, 5) << result.out;
    EXPECT_EQ(torn, 0) << result.out << result.err;
    EXPECT_EQ(backwards, 0) << result.out;
  }
  done = true;
  producer.join();
}

}  // namespace
}  // namespace tolvera
