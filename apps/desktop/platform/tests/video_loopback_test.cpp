// The loopback writer against devices stood in at the ioctl boundary: which nodes count as
// the virtual camera, the format set once, whole frames, a device that goes away. The real
// device's test exists only where /dev has a loopback device when the tests are listed, so a
// machine without one neither runs nor skips it.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "platform/linux/backends.hpp"
#include "support/test_support.hpp"

namespace tolvera::platform {
namespace {

struct FakeDevice {
  std::string driver = "v4l2 loopback";
  std::string card = "Tolvera Camera";
  uint32_t caps = V4L2_CAP_VIDEO_OUTPUT;
  // What S_FMT answers: the asked format when it is listed here, else EINVAL; `answer`
  // replaces the asked one when set (a device that picks its own).
  std::vector<uint32_t> takes = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12};
  std::optional<v4l2_pix_format> answer;
  bool gone = false;
  std::vector<v4l2_format> formats_set;
  std::vector<size_t> writes;
};

class FakeIo final : public V4l2Io {
 public:
  std::map<std::string, FakeDevice> devices;  // by node path
  int open_count = 0;

  int open(const std::string& path) override {
    auto it = devices.find(path);
    if (it == devices.end() || it->second.gone) return -ENOENT;
    ++open_count;
    fds_[next_fd_] = &it->second;
    return next_fd_++;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    FakeDevice& dev = *fds_.at(fd);
    if (dev.gone) return -ENODEV;
    if (request == VIDIOC_QUERYCAP) {
      auto* cap = static_cast<v4l2_capability*>(arg);
      *cap = {};
      memcpy(cap->driver, dev.driver.data(), std::min(dev.driver.size(), sizeof cap->driver));
      memcpy(cap->card, dev.card.data(), std::min(dev.card.size(), sizeof cap->card));
      cap->capabilities = dev.caps | V4L2_CAP_DEVICE_CAPS;
      cap->device_caps = dev.caps;
      return 0;
    }
    if (request == VIDIOC_S_FMT) {
      auto* fmt = static_cast<v4l2_format*>(arg);
      dev.formats_set.push_back(*fmt);
      if (dev.answer) {
        fmt->fmt.pix = *dev.answer;
        return 0;
      }
      for (uint32_t f : dev.takes) {
        if (f == fmt->fmt.pix.pixelformat) return 0;
      }
      return -EINVAL;
    }
    return -ENOTTY;
  }
  long write(int fd, const void* /*data*/, size_t size) override {
    FakeDevice& dev = *fds_.at(fd);
    if (dev.gone) return -ENODEV;
    dev.writes.push_back(size);
    return static_cast<long>(size);
  }
  void close(int fd) override { fds_.erase(fd); }
  size_t open_fds() const { return fds_.size(); }

 private:
  std::map<int, FakeDevice*> fds_;
  int next_fd_ = 3;
};

struct Rig {
  test::TempDir dir;
  std::shared_ptr<FakeIo> io = std::make_shared<FakeIo>();
  std::shared_ptr<VideoOutputs> outputs = make_v4l2_video_outputs(dir.path(), io);

  std::string node(int n, FakeDevice device) {
    std::string path = (dir.path() / ("video" + std::to_string(n))).string();
    std::ofstream(path) << "";
    io->devices[path] = std::move(device);
    return path;
  }
};

TEST(VideoLoopback, ListsLoopbackDevicesWhicheverWayTheyStream) {
  Rig rig;
  std::string waiting = rig.node(2, {});
  FakeDevice streaming;  // a writer is attached: it now announces capture only
  streaming.card = "Other Cam";
  streaming.caps = V4L2_CAP_VIDEO_CAPTURE;
  std::string busy = rig.node(10, streaming);
  FakeDevice webcam;
  webcam.driver = "uvcvideo";
  webcam.card = "USB Cam";
  webcam.caps = V4L2_CAP_VIDEO_CAPTURE;
  rig.node(0, webcam);
  auto list = rig.outputs->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, waiting);
  EXPECT_EQ(list[0].label, "Tolvera Camera");
  EXPECT_EQ(list[1].path, busy);
  EXPECT_EQ(list[1].label, "Other Cam");
  EXPECT_EQ(rig.io->open_fds(), 0u);
  auto refused = rig.outputs->open((rig.dir.path() / "video0").string(), 1280, 720);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a loopback device"), std::string::npos);
  EXPECT_EQ(rig.io->open_fds(), 0u);
}

TEST(VideoLoopback, SetsYuyvOnceAndWritesWholeFrames) {
  Rig rig;
  std::string path = rig.node(1, {});
  auto out = rig.outputs->open(path, 1280, 720);
  ASSERT_TRUE(out) << out.error();
  VideoOutputFormat f = (*out)->format();
  EXPECT_EQ(f.pixel_format, "YUYV");
  EXPECT_EQ(f.width, 1280u);
  EXPECT_EQ(f.height, 720u);
  EXPECT_EQ(f.bytes_per_line, 2560u);
  EXPECT_EQ(f.frame_bytes, 1843200u);
  FakeDevice& dev = rig.io->devices[path];
  ASSERT_EQ(dev.formats_set.size(), 1u);
  EXPECT_EQ(dev.formats_set[0].type, V4L2_BUF_TYPE_VIDEO_OUTPUT);
  EXPECT_EQ(dev.formats_set[0].fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
  EXPECT_EQ(dev.formats_set[0].fmt.pix.sizeimage, 1843200u);
  std::vector<uint8_t> frame(f.frame_bytes);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*out)->write_frame(frame));
  // A frame of another size never reaches the device.
  std::vector<uint8_t> short_frame(f.frame_bytes - 1);
  EXPECT_FALSE((*out)->write_frame(short_frame));
  EXPECT_EQ(dev.writes, (std::vector<size_t>{1843200, 1843200, 1843200}));
  EXPECT_EQ(dev.formats_set.size(), 1u);
}

TEST(VideoLoopback, TakesTheFormatTheDeviceAnswersWhenItCanWriteIt) {
  auto pix = [](uint32_t fourcc, uint32_t w, uint32_t h, uint32_t bpl) {
    v4l2_pix_format p{};
    p.pixelformat = fourcc;
    p.width = w;
    p.height = h;
    p.bytesperline = bpl;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> takes;
    std::optional<v4l2_pix_format> answer;
    const char* format;  // nullptr: the open fails
    uint32_t width, height, frame_bytes;
    size_t formats_set;
  } cases[] = {
      {"smaller YUYV", {}, pix(V4L2_PIX_FMT_YUYV, 640, 360, 1280), "YUYV", 640, 360, 460800, 1},
      {"padded rows", {}, pix(V4L2_PIX_FMT_YUYV, 1280, 720, 2600), "YUYV", 1280, 720, 1872000, 1},
      {"NV12 answered", {}, pix(V4L2_PIX_FMT_NV12, 1280, 720, 0), "NV12", 1280, 720, 1382400, 1},
      {"NV12 only", {V4L2_PIX_FMT_NV12}, std::nullopt, "NV12", 1280, 720, 1382400, 2},
      {"neither", {V4L2_PIX_FMT_RGB24}, std::nullopt, nullptr, 0, 0, 0, 2},
      {"RGB answered", {}, pix(V4L2_PIX_FMT_RGB24, 1280, 720, 3840), nullptr, 0, 0, 0, 2},
      {"absurd size", {}, pix(V4L2_PIX_FMT_YUYV, 100000, 720, 0), nullptr, 0, 0, 0, 2},
      {"odd width", {}, pix(V4L2_PIX_FMT_YUYV, 641, 360, 0), nullptr, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    Rig rig;
    FakeDevice device;
    if (!c.takes.empty()) device.takes = c.takes;
    device.answer = c.answer;
    std::string path = rig.node(0, device);
    auto out = rig.outputs->open(path, 1280, 720);
    EXPECT_EQ(rig.io->devices[path].formats_set.size(), c.formats_set) << c.name;
    if (c.format == nullptr) {
      EXPECT_FALSE(out) << c.name;
      EXPECT_EQ(rig.io->open_fds(), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ((*out)->format().pixel_format, c.format) << c.name;
    EXPECT_EQ((*out)->format().width, c.width) << c.name;
    EXPECT_EQ((*out)->format().height, c.height) << c.name;
    EXPECT_EQ((*out)->format().frame_bytes, c.frame_bytes) << c.name;
  }
}

TEST(VideoLoopback, ADeviceThatGoesAwayFailsItsWritesAndItsOpens) {
  Rig rig;
  std::string path = rig.node(0, {});
  auto out = rig.outputs->open(path, 1280, 720);
  ASSERT_TRUE(out);
  std::vector<uint8_t> frame((*out)->format().frame_bytes);
  ASSERT_TRUE((*out)->write_frame(frame));
  rig.io->devices[path].gone = true;
  auto failed = (*out)->write_frame(frame);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string("write: ") + strerror(ENODEV));
  out->reset();
  EXPECT_EQ(rig.io->open_fds(), 0u);
  EXPECT_FALSE(rig.outputs->open(path, 1280, 720));
  EXPECT_TRUE(rig.outputs->list().empty());
}

// ---- The real device, where there is one ----

class RealLoopbackTest : public ::testing::Test {
 public:
  explicit RealLoopbackTest(VideoOutputInfo device) : device_(std::move(device)) {}
  void TestBody() override {
    auto outputs = make_v4l2_video_outputs();
    auto out = outputs->open(device_.path, 1280, 720);
    if (!out && out.error().find("Device or resource busy") != std::string::npos) {
      GTEST_SKIP() << device_.path << " is held by another writer";
    }
    ASSERT_TRUE(out) << out.error();
    std::vector<uint8_t> frame((*out)->format().frame_bytes, 0x80);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE((*out)->write_frame(frame)) << i;
  }

 private:
  VideoOutputInfo device_;
};

// Registered while the tests are listed, only for the loopback devices there are then.
const bool kRealRegistered = [] {
  for (const auto& device : make_v4l2_video_outputs()->list()) {
    std::string name = "WritesFramesInto_" + device.path;
    for (char& c : name) {
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    ::testing::RegisterTest(
        "VideoLoopbackReal", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
        [device]() -> ::testing::Test* { return new RealLoopbackTest(device); });
  }
  return true;
}();

}  // namespace
}  // namespace tolvera::platform
