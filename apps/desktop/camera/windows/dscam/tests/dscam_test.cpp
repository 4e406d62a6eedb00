// The sender exports through the built library, as a sender program loads it, and the shared
// frame buffer's receiver side from the core.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "dscam_library.hpp"
#include "sender.hpp"
#include "shared_frame_buffer.hpp"
#include "support/child_process.hpp"

namespace dscam {
namespace {

using namespace std::chrono_literals;

TEST(Dscam, CreateRefusesBadSizesAndRates) {
  Library lib;
  ASSERT_NE(lib.create, nullptr);
  struct Case {
    int w, h;
    float f;
  } refused[] = {{1280, 722, 30}, {0, 480, 30}, {16385, 480, 30}, {642, 480, 30}, {640, 480, -1}};
  for (const Case& c : refused) {
    EXPECT_EQ(lib.create(c.w, c.h, c.f), nullptr) << c.w << "x" << c.h << "@" << c.f;
  }
  void* camera = lib.create(640, 480, 0);
  ASSERT_NE(camera, nullptr);
  lib.remove(camera);
}

TEST(Dscam, OneCameraPerSessionEvenFromAnotherProcess) {
  // The other process is this test started again: a forked child of a process whose camera
  // thread runs could hang on a lock that thread held at the fork.
  if (std::getenv("DSCAM_TEST_OTHER_PROCESS") != nullptr) {
    Library other;
    std::exit(other.create(640, 480, 30) == nullptr ? 0 : 1);
  }
  Library lib;
  void* camera = lib.create(1280, 720, 30);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(lib.create(1280, 720, 30), nullptr);
  tolvera::test::ExecOptions options;
  options.env["DSCAM_TEST_OTHER_PROCESS"] = "1";
  options.timeout = 60s;
  auto child = tolvera::test::run_program(
      "/proc/self/exe", {"--gtest_filter=Dscam.OneCameraPerSessionEvenFromAnotherProcess"},
      options);
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "exit " << child.exit_code << " signal " << child.signal << "\n"
      << child.out << child.err;
  // A stale pointer does nothing.
  lib.remove(reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(lib.create(1280, 720, 30), nullptr);
  lib.remove(camera);
  camera = lib.create(1280, 720, 30);
  EXPECT_NE(camera, nullptr);
  lib.remove(camera);
}

TEST(Dscam, HeaderLayoutAndFrames) {
  Library lib;
  void* camera = lib.create(8, 4, 25);
  ASSERT_NE(camera, nullptr);
  auto receiver = SharedFrameBuffer::open();
  ASSERT_TRUE(receiver.isMapped());
  auto raw = tolvera::platform::shared_memory_open(kMappingName);
  ASSERT_TRUE(raw);
  const uint8_t* h = (*raw)->data();
  EXPECT_EQ((*raw)->size(), (8u * 4 + 8) * 3);
  uint32_t offset;
  uint16_t w, ht;
  float f;
  std::memcpy(&offset, h, 4);
  std::memcpy(&w, h + 4, 2);
  std::memcpy(&ht, h + 6, 2);
  std::memcpy(&f, h + 8, 4);
  EXPECT_EQ(offset, 24u);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(ht, 4);
  EXPECT_EQ(f, 25.0f);
  EXPECT_EQ(h[12], 1);  // active
  EXPECT_EQ(h[13], 2);  // connection: a receiver opened it
  EXPECT_EQ(receiver.frameCounter(), 0u);
  std::vector<uint8_t> image(8 * 4 * 3);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i / 24);  // row
  lib.send(camera, nullptr);
  EXPECT_EQ(receiver.frameCounter(), 0u);
  lib.send(camera, image.data());
  EXPECT_EQ(receiver.frameCounter(), 1u);
  EXPECT_TRUE(receiver.waitForNewFrame(0, 5));
  std::vector<uint8_t> dib(24 * 4, 0xEE);
  uint64_t counter = 0;
  ASSERT_TRUE(receiver.readFrameBottomUp(dib, counter));
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(dib[0], 3);  // the top row comes last
  EXPECT_EQ(dib[72], 0);
  lib.remove(camera);
  EXPECT_FALSE(receiver.waitForNewFrame(1, 5));  // inactive: false at once
}

TEST(Dscam, ARewrittenHeaderNeverCopiesOutsideTheMapping) {
  Library lib;
  void* camera = lib.create(8, 4, std::nanf(""));
  ASSERT_NE(camera, nullptr);
  auto receiver = SharedFrameBuffer::open();
  ASSERT_TRUE(receiver.isMapped());
  auto raw = tolvera::platform::shared_memory_open(kMappingName);
  ASSERT_TRUE(raw);
  uint8_t* h = (*raw)->data();
  uint16_t big = 16384;
  std::memcpy(h + 4, &big, 2);
  std::memcpy(h + 6, &big, 2);
  std::vector<uint8_t> image(8 * 4 * 3, 7);
  lib.send(camera, image.data());  // the sender's own size: fits
  EXPECT_EQ(receiver.frameCounter(), 1u);
  std::vector<uint8_t> dib(24 * 4);
  uint64_t counter = 0;
  EXPECT_FALSE(receiver.readFrameBottomUp(dib, counter));
  uint32_t offset = 0x80000000;
  std::memcpy(h, &offset, 4);
  lib.send(camera, image.data());
  EXPECT_EQ(receiver.frameCounter(), 1u);
  lib.remove(camera);
}

TEST(Dscam, ConnectionFollowsTheReceiversHeartbeat) {
  Library lib;
  void* camera = lib.create(640, 480, 30);
  ASSERT_NE(camera, nullptr);
  EXPECT_FALSE(lib.connected(camera));
  EXPECT_FALSE(lib.wait(camera, 0.2f));
  auto receiver = SharedFrameBuffer::open();
  ASSERT_TRUE(receiver.isMapped());
  EXPECT_TRUE(eventually([&] { return lib.connected(camera); }));
  EXPECT_TRUE(lib.wait(camera, 0));
  receiver.release();
  // The monitor lets go 0.5 s after the last heartbeat; not at once.
  EXPECT_TRUE(lib.connected(camera));
  EXPECT_TRUE(eventually([&] { return !lib.connected(camera); }));
  EXPECT_FALSE(lib.connected(nullptr));
  lib.remove(camera);
}

TEST(Dscam, ReceiversSeeASilentSenderGone) {
  auto lone = SharedFrameBuffer::create(8, 4, 0);
  ASSERT_TRUE(lone.isMapped());
  auto receiver = SharedFrameBuffer::open();
  ASSERT_TRUE(receiver.isMapped());
  EXPECT_TRUE(receiver.waitForNewFrame(0, 0.1f));  // time-out is no failure
  lone.release();                                  // heartbeat stops, buffer stays active
  EXPECT_TRUE(eventually([&] { return !receiver.waitForNewFrame(0, 0.05f); }));
}

TEST(Dscam, PacingDecisions) {
  using T = Pace::Timer;
  struct Case {
    float f;
    uint64_t n;
    float elapsed;
    double sleep;
    T timer;
  } cases[] = {
      {30, 0, 5.0f, 0, T::Restart},         // first frame starts the schedule
      {30, 1, 0.0f, 1 / 30.0, T::Advance},  // back to back: 33.3 ms apart
      {30, 5, 0.02f, 1 / 30.0 - 0.02, T::Advance},
      {30, 5, 0.04f, 0, T::Advance},    // a little late: no sleep, on schedule
      {30, 5, 0.0495f, 0, T::Advance},  // just under 1.5 intervals
      {30, 5, 0.0505f, 0, T::Restart},  // just over
      {30, 5, 0.1f, 0, T::Restart},     // 100 ms late: no sleep, a new schedule
      {0, 5, 0.0f, 0, T::Keep},         // no rate: never sleeps
      {std::nanf(""), 5, 0.0f, 0, T::Keep},
  };
  for (const Case& c : cases) {
    Pace p = pace_send(c.f, c.n, c.elapsed);
    EXPECT_NEAR(p.sleep, c.sleep, 1e-6) << c.f << " " << c.n << " " << c.elapsed;
    EXPECT_EQ(p.timer, c.timer) << c.f << " " << c.n << " " << c.elapsed;
    if (c.timer == T::Advance) {
      EXPECT_NEAR(p.advance, 1 / 30.0, 1e-6);
    }
  }
  EXPECT_EQ(preciseSleepMs(0.0004), 1u);
  EXPECT_EQ(preciseSleepMs(0), 0u);
  EXPECT_EQ(preciseSleepMs(0.0333), 33u);
}

TEST(Dscam, SendsArePacedToTheFrameRate) {
  Library lib;
  void* camera = lib.create(8, 4, 30);
  ASSERT_NE(camera, nullptr);
  std::vector<uint8_t> image(8 * 4 * 3);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) lib.send(camera, image.data());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 99ms);  // three intervals
  lib.remove(camera);
  void* unpaced = lib.create(8, 4, 0);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) lib.send(unpaced, image.data());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  lib.remove(unpaced);
}

}  // namespace
}  // namespace dscam
