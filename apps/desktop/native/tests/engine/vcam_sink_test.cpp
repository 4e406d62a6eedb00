#include <gtest/gtest.h>

#include <chrono>

#include "engine/vcam/sink.hpp"
#include "platform_fake/fake_video_outputs.hpp"
#include "platform_fake/manual_clock.hpp"
#include "shared_frame_buffer.hpp"
#include "support/ipc_prefix.hpp"

namespace tolvera {
namespace {

std::unique_ptr<DsCamOutput> open_output() {
  auto out = DsCamOutput::open(TOLVERA_DSCAM_LIBRARY);
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : nullptr;
}

std::optional<DsOpenError> open_error(const std::string& path) {
  auto out = DsCamOutput::open(path);
  return out ? std::nullopt : std::optional(out.error());
}

VcamFrame solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  VcamFrame f = vcam_frame_blank(w, h);
  for (size_t i = 0; i < f.bytes.size(); i += 4) {
    f.bytes[i] = b;
    f.bytes[i + 1] = g;
    f.bytes[i + 2] = r;
    f.bytes[i + 3] = 255;
  }
  return f;
}

TEST(VcamSink, SupportCodes) {
  struct Case {
    uint8_t kind;
    const char* code;
  } cases[] = {{0, "V-VC01"}, {3, "V-VC04"}, {7, "V-VC08"}, {8, "V-VC04"}, {255, "V-VC04"}};
  for (const Case& c : cases) EXPECT_EQ(camera_support_code(c.kind), c.code) << int(c.kind);
}

TEST(VcamSink, DirectShowOutputDeliversWholeCoverScaledFrames) {
  auto out = open_output();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->is_direct_show());
  EXPECT_EQ(out->wanted_size(), std::make_pair(1280u, 720u));
  EXPECT_EQ(out->connected(), 0);
  auto receiver = dscam::SharedFrameBuffer::open();
  ASSERT_TRUE(receiver.isMapped());
  EXPECT_EQ(receiver.width(), 1280u);
  EXPECT_EQ(receiver.height(), 720u);
  EXPECT_EQ(out->connected(), 1);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(out->push(solid(640, 480, 200, 100, 50), true));
  ASSERT_TRUE(out->push(solid(33, 7, 10, 20, 30), false));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(33333));
  std::vector<uint8_t> image(3840 * 720);
  uint64_t counter = 0;
  ASSERT_TRUE(receiver.readFrameBottomUp(image, counter));
  EXPECT_EQ(counter, 2u);
  for (size_t i = 0; i < image.size(); i += 3) {
    ASSERT_EQ(image[i], 30) << i;
    ASSERT_EQ(image[i + 1], 20) << i;
    ASSERT_EQ(image[i + 2], 10) << i;
  }
  // A second output finds the camera taken.
  EXPECT_EQ(open_error(TOLVERA_DSCAM_LIBRARY), DsOpenError::Busy);
  // Dropping the output deletes the camera first: receivers see it go inactive, and the
  // process can create a camera again.
  out.reset();
  EXPECT_FALSE(receiver.isActive());
  receiver.release();
  EXPECT_TRUE(open_output());
}

TEST(VcamSink, ALibraryThatCannotLoadOrLacksExports) {
  EXPECT_EQ(open_error("/nonexistent/tolvera_dscam.so"), DsOpenError::Load);
  EXPECT_EQ(open_error("libc.so.6"), DsOpenError::Export);
}

// ---- The loopback output ----

struct LoopbackRig {
  std::shared_ptr<platform::fake::FakeVideoOutputs> devices =
      std::make_shared<platform::fake::FakeVideoOutputs>();
  std::shared_ptr<platform::fake::ManualClock> clock =
      std::make_shared<platform::fake::ManualClock>();
  V4l2Output out{devices, clock};

  LoopbackRig() {
    devices->set_devices({{"/dev/video3", "OBS Cam"}, {"/dev/video7", "Tolvera Camera"}});
  }
};

TEST(VcamSink, LoopbackOutputWritesThirtyFramesASecondOfTheDeviceSize) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    microseconds period;
    microseconds jitter;  // added to every other frame
    int pushes;
    size_t writes;
  } cases[] = {
      {"a producer at 60 fps", microseconds(16667), microseconds(0), 120, 60},
      {"a producer at 30 fps, late by turns", microseconds(33333), microseconds(6000), 60, 60},
      {"a producer at 30 fps, early by turns", microseconds(33333), microseconds(-6000), 60, 60},
      {"a producer at 20 fps", microseconds(50000), microseconds(0), 40, 40},
  };
  for (const Case& c : cases) {
    LoopbackRig rig;
    VcamFrame frame = solid(1280, 720, 10, 20, 30);
    microseconds at(0);
    for (int i = 0; i < c.pushes; ++i) {
      microseconds due = c.period * i + (i % 2 == 1 ? c.jitter : microseconds(0));
      rig.clock->advance(due - at);
      at = due;
      ASSERT_TRUE(rig.out.push(frame, true)) << c.name << " " << i;
    }
    auto sizes = rig.devices->frame_sizes();
    EXPECT_EQ(sizes.size(), c.writes) << c.name;
    for (size_t size : sizes) ASSERT_EQ(size, 1280u * 720 * 2) << c.name;
    auto opens = rig.devices->opens();
    ASSERT_EQ(opens.size(), 1u) << c.name;
    EXPECT_EQ(opens[0].path, "/dev/video7");
    EXPECT_EQ(opens[0].width, 1280u);
    EXPECT_EQ(opens[0].height, 720u);
  }
}

// Only what the driver counts makes the device in use: an open device alone is not.
TEST(VcamSink, LoopbackOutputIsConnectedOnlyWhileTheDriverCountsAReader) {
  using namespace std::chrono_literals;
  struct Case {
    std::optional<uint32_t> readers;
    uint8_t connected;
  } cases[] = {{std::nullopt, 0}, {0u, 0}, {1u, 1}, {3u, 1}};
  for (const Case& c : cases) {
    LoopbackRig rig;
    EXPECT_EQ(rig.out.connected(), 2);
    rig.devices->set_readers(c.readers);
    ASSERT_TRUE(rig.out.push(solid(64, 64, 1, 2, 3), true));
    EXPECT_EQ(rig.out.connected(), c.connected) << c.readers.value_or(99);
    // The count is read again with each frame written.
    rig.devices->set_readers(0u);
    rig.clock->advance(40ms);
    ASSERT_TRUE(rig.out.push(solid(64, 64, 1, 2, 3), true));
    EXPECT_EQ(rig.out.connected(), 0);
  }
}

// The idle card becomes the device's timeout frame once the device is open, and is the last
// frame written when the output closes, in the device's own format.
TEST(VcamSink, LoopbackOutputLeavesTheIdleCardBehind) {
  using namespace std::chrono_literals;
  auto devices = std::make_shared<platform::fake::FakeVideoOutputs>();
  auto clock = std::make_shared<platform::fake::ManualClock>();
  devices->set_devices({{"/dev/video7", "Tolvera Camera"}});
  std::vector<std::pair<uint32_t, uint32_t>> drawn;
  auto card = [&drawn](uint32_t w, uint32_t h) {
    drawn.emplace_back(w, h);
    return solid(w, h, 0, 0, 255);  // blue: Y 41, U 240 in BT.601 limited range (±1 rounding)
  };
  {
    V4l2Output out{devices, clock, card};
    ASSERT_TRUE(out.push(solid(1280, 720, 255, 0, 0), true));
    auto idle = devices->idle_frames();
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].timeout_ms, 1000u);
    ASSERT_EQ(idle[0].bytes.size(), 1280u * 720 * 2);
    EXPECT_NEAR(idle[0].bytes[0], 41, 1);
    EXPECT_NEAR(idle[0].bytes[1], 240, 1);
    clock->advance(40ms);
    ASSERT_TRUE(out.push(solid(1280, 720, 255, 0, 0), true));
    EXPECT_EQ(devices->last_frame()[0], 82);  // still the live red
  }
  EXPECT_EQ(drawn, (std::vector<std::pair<uint32_t, uint32_t>>{{1280, 720}}));
  EXPECT_EQ(devices->frame_sizes().size(), 3u);
  EXPECT_EQ(devices->idle_frames()[0].bytes, devices->last_frame());

  // The card at the size and format the device took.
  devices->set_format(platform::VideoOutputFormat{"NV12", 640, 360, 640, 345600});
  {
    V4l2Output out{devices, clock, card};
    ASSERT_TRUE(out.push(solid(1280, 720, 255, 0, 0), true));
  }
  EXPECT_EQ(drawn.back(), std::make_pair(640u, 360u));
  ASSERT_EQ(devices->last_frame().size(), 345600u);
  EXPECT_EQ(devices->idle_frames().back().bytes, devices->last_frame());

  // A device gone when the output closes takes nothing; without a card nothing is left.
  devices->set_format(std::nullopt);
  size_t writes = devices->frame_sizes().size();
  {
    V4l2Output out{devices, clock, card};
    ASSERT_TRUE(out.push(solid(1280, 720, 255, 0, 0), true));
    devices->set_gone(true);
  }
  devices->set_gone(false);
  EXPECT_EQ(devices->frame_sizes().size(), writes + 1);
  {
    V4l2Output out{devices, clock};
    ASSERT_TRUE(out.push(solid(1280, 720, 255, 0, 0), true));
  }
  EXPECT_EQ(devices->frame_sizes().size(), writes + 2);
  EXPECT_EQ(devices->last_frame()[0], 82);
  EXPECT_EQ(devices->idle_frames().size(), 3u);
}

TEST(VcamSink, LoopbackOutputWritesTheFormatTheDeviceTook) {
  LoopbackRig rig;
  ASSERT_TRUE(rig.out.push(solid(640, 480, 255, 0, 0), true));
  auto yuyv = rig.devices->last_frame();
  ASSERT_EQ(yuyv.size(), 1280u * 720 * 2);
  // Red in BT.601 limited range, as webcams give YUYV: Y 82, U 90, V 240 (libyuv's 8-bit
  // coefficients may miss by a level).
  const int red[] = {82, 90, 82, 240};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(yuyv[i], red[i], 1) << i;
  auto back = decode_webcam_frame("YUYV", yuyv, 1280, 720);
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->bytes[2], 255, 3);
  EXPECT_NEAR(back->bytes[1], 0, 3);
  EXPECT_NEAR(back->bytes[0], 0, 3);

  LoopbackRig nv12;
  nv12.devices->set_format(platform::VideoOutputFormat{"NV12", 640, 360, 640, 345600});
  ASSERT_TRUE(nv12.out.push(solid(1280, 720, 255, 0, 0), true));
  EXPECT_EQ(nv12.out.wanted_size(), std::make_pair(640u, 360u));
  auto planes = nv12.devices->last_frame();
  ASSERT_EQ(planes.size(), 345600u);
  EXPECT_EQ(planes[0], 63);  // red's Y in BT.709, as the ring carries NV12
}

TEST(VcamSink, LoopbackOutputThatLosesItsDeviceFailsAndFindsItAgain) {
  using namespace std::chrono_literals;
  LoopbackRig rig;
  VcamFrame frame = solid(1280, 720, 1, 2, 3);
  ASSERT_TRUE(rig.out.push(frame, true));
  rig.devices->set_gone(true);
  rig.clock->advance(40ms);
  auto lost = rig.out.push(frame, true);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "write: No such device");
  EXPECT_EQ(rig.out.connected(), 2);
  EXPECT_EQ(rig.out.wanted_size(), std::make_pair(1280u, 720u));
  // The producer goes on pushing; the device is looked for again only once a second.
  for (int i = 0; i < 20; ++i) {
    rig.clock->advance(40ms);
    EXPECT_FALSE(rig.out.push(frame, true));
  }
  EXPECT_EQ(rig.devices->opens().size(), 1u);
  rig.clock->advance(300ms);
  EXPECT_FALSE(rig.out.push(frame, true));
  EXPECT_EQ(rig.out.connected(), 2);
  rig.devices->set_gone(false);
  rig.clock->advance(1s);
  ASSERT_TRUE(rig.out.push(frame, true));
  EXPECT_EQ(rig.out.connected(), 0);
  EXPECT_EQ(rig.devices->opens().size(), 2u);
  EXPECT_EQ(rig.devices->frame_sizes().size(), 2u);
}

TEST(VcamSink, LoopbackOutputWithoutItsDevice) {
  LoopbackRig rig;
  rig.devices->set_devices({{"/dev/video3", "OBS Cam"}});
  auto none = rig.out.push(solid(64, 64, 1, 2, 3), true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no loopback device labelled Tolvera Camera");
  EXPECT_TRUE(rig.devices->opens().empty());
  EXPECT_EQ(rig.out.connected(), 2);
}

}  // namespace
}  // namespace tolvera
