// The loopback writer against devices stood in at the ioctl boundary: which nodes count as
// the virtual camera, the format set once, whole frames, a device that goes away, the timeout
// frame, the readers the driver counts, and devices added and removed through the driver's
// control device. The real device's test exists only where /dev has a loopback device when
// the tests are listed, so a machine without one neither runs nor skips it.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>

#include "platform/linux/backends.hpp"
#include "support/test_support.hpp"

namespace tolvera::platform {
namespace {

// The driver's own ABI, as the backend declares it.
constexpr unsigned long kCtlAdd = 0x4C80;
constexpr unsigned long kCtlRemove = 0x4C81;
constexpr uint32_t kEventClientUsage = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;
struct LoopbackConfig {
  int32_t output_nr, capture_nr;
  char card_label[32];
  uint32_t min_width, max_width, min_height, max_height;
  int32_t max_buffers, max_openers, debug, announce_all_caps;
};
constexpr uint32_t kTimeoutOffset = 0x8000000;  // where the driver puts the timeout frame

struct FakeControl {
  std::string name;
  uint32_t id;
  int32_t value = 0;
};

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
  // The driver's private controls, ids as one build of it numbers them.
  std::vector<FakeControl> controls = {{"keep_format", 0x0098f900},
                                       {"sustain_framerate", 0x0098f901},
                                       {"timeout", 0x0098f902},
                                       {"timeout_image_io", 0x0098f903}};
  size_t buffer_bytes = 1843200;
  std::vector<uint8_t> timeout_frame;
  bool counts_readers = false;
  std::vector<uint32_t> reader_events;  // queued client-usage counts

  int32_t control(const std::string& name) const {
    for (const auto& c : controls) {
      if (c.name == name) return c.value;
    }
    return -1;
  }
};

// The control device: what each request was given, and what it answers.
struct FakeControlDevice {
  std::vector<LoopbackConfig> added;
  std::vector<uint32_t> removed;
  int add_answer = 11;  // the new device's number, or -errno
  int remove_answer = 0;
};

class FakeIo final : public V4l2Io {
 public:
  std::map<std::string, FakeDevice> devices;  // by node path
  std::map<std::string, FakeControlDevice> control_devices;
  int open_count = 0;

  int open(const std::string& path) override {
    if (auto control = control_devices.find(path); control != control_devices.end()) {
      controls_[next_fd_] = &control->second;
      return next_fd_++;
    }
    auto it = devices.find(path);
    if (it == devices.end() || it->second.gone) return -ENOENT;
    ++open_count;
    fds_[next_fd_] = &it->second;
    // The driver gives the timeout frame to the next opener after the switch is set.
    for (auto& c : it->second.controls) {
      if (c.name == "timeout_image_io" && c.value == 1) {
        c.value = 0;
        timeout_openers_.insert(next_fd_);
      }
    }
    return next_fd_++;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    if (auto control = controls_.find(fd); control != controls_.end()) {
      FakeControlDevice& ctl = *control->second;
      if (request == kCtlAdd) {
        ctl.added.push_back(*static_cast<LoopbackConfig*>(arg));
        return ctl.add_answer;
      }
      if (request == kCtlRemove) {
        ctl.removed.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
        return ctl.remove_answer;
      }
      return -ENOTTY;
    }
    FakeDevice& dev = *fds_.at(fd);
    if (dev.gone) return -ENODEV;
    if (request == VIDIOC_QUERYCTRL) {
      auto* query = static_cast<v4l2_queryctrl*>(arg);
      if (!(query->id & V4L2_CTRL_FLAG_NEXT_CTRL)) return -EINVAL;
      uint32_t after = query->id & ~V4L2_CTRL_FLAG_NEXT_CTRL;
      for (const auto& c : dev.controls) {
        if (c.id > after) {
          *query = {};
          query->id = c.id;
          memcpy(query->name, c.name.data(), c.name.size());
          return 0;
        }
      }
      return -EINVAL;
    }
    if (request == VIDIOC_S_CTRL) {
      auto* control = static_cast<v4l2_control*>(arg);
      for (auto& c : dev.controls) {
        if (c.id == control->id) {
          c.value = control->value;
          return 0;
        }
      }
      return -EINVAL;
    }
    if (request == VIDIOC_REQBUFS || request == VIDIOC_QBUF) {
      return timeout_openers_.count(fd) ? 0 : -EINVAL;
    }
    if (request == VIDIOC_QUERYBUF) {
      if (!timeout_openers_.count(fd)) return -EINVAL;
      auto* buf = static_cast<v4l2_buffer*>(arg);
      buf->m.offset = kTimeoutOffset;
      buf->length = static_cast<uint32_t>(dev.buffer_bytes);
      return 0;
    }
    if (request == VIDIOC_SUBSCRIBE_EVENT) {
      auto* sub = static_cast<v4l2_event_subscription*>(arg);
      return dev.counts_readers && sub->type == kEventClientUsage ? 0 : -EINVAL;
    }
    if (request == VIDIOC_DQEVENT) {
      if (dev.reader_events.empty()) return -ENOENT;
      auto* event = static_cast<v4l2_event*>(arg);
      *event = {};
      event->type = kEventClientUsage;
      memcpy(event->u.data, &dev.reader_events.front(), 4);
      dev.reader_events.erase(dev.reader_events.begin());
      return 0;
    }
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
  void close(int fd) override {
    fds_.erase(fd);
    controls_.erase(fd);
    timeout_openers_.erase(fd);
  }
  void* map(int fd, size_t length, int64_t offset) override {
    FakeDevice& dev = *fds_.at(fd);
    if (!timeout_openers_.count(fd) || offset != kTimeoutOffset || length > dev.buffer_bytes)
      return nullptr;
    dev.timeout_frame.assign(dev.buffer_bytes, 0);
    return dev.timeout_frame.data();
  }
  void unmap(void* /*address*/, size_t /*length*/) override {}
  bool event_pending(int fd) override { return !fds_.at(fd)->reader_events.empty(); }
  size_t open_fds() const { return fds_.size() + controls_.size(); }

 private:
  std::map<int, FakeDevice*> fds_;
  std::map<int, FakeControlDevice*> controls_;
  std::set<int> timeout_openers_;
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

TEST(VideoLoopback, TheIdleFrameBecomesTheDevicesTimeoutFrame) {
  Rig rig;
  std::string path = rig.node(1, {});
  auto out = rig.outputs->open(path, 1280, 720);
  ASSERT_TRUE(out) << out.error();
  std::vector<uint8_t> idle((*out)->format().frame_bytes);
  for (size_t i = 0; i < idle.size(); ++i) idle[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE((*out)->set_idle_frame(idle, 1000));
  const FakeDevice& dev = rig.io->devices[path];
  // Written through the timeout frame's own mapping, never as a frame.
  ASSERT_GE(dev.timeout_frame.size(), idle.size());
  EXPECT_TRUE(std::equal(idle.begin(), idle.end(), dev.timeout_frame.begin()));
  EXPECT_TRUE(dev.writes.empty());
  EXPECT_EQ(dev.control("keep_format"), 1);
  EXPECT_EQ(dev.control("timeout"), 1000);
  EXPECT_EQ(dev.control("timeout_image_io"), 0);
  EXPECT_EQ(rig.io->open_fds(), 1u);  // the helper opener is closed again

  // Refused: a frame of another size, and a driver without the controls (nothing armed).
  std::vector<uint8_t> short_frame(idle.size() - 2);
  EXPECT_FALSE((*out)->set_idle_frame(short_frame, 1000));
  FakeDevice bare;
  bare.controls.clear();
  std::string other = rig.node(2, bare);
  auto plain = rig.outputs->open(other, 1280, 720);
  ASSERT_TRUE(plain);
  auto refused = (*plain)->set_idle_frame(idle, 1000);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("keep_format"), std::string::npos);
  // A timeout frame too small for the picture disarms the switch again.
  FakeDevice small;
  small.buffer_bytes = 4096;
  std::string third = rig.node(3, small);
  auto cramped = rig.outputs->open(third, 1280, 720);
  ASSERT_TRUE(cramped);
  EXPECT_FALSE((*cramped)->set_idle_frame(idle, 1000));
  EXPECT_EQ(rig.io->devices[third].control("timeout_image_io"), 0);
  EXPECT_EQ(rig.io->devices[third].control("timeout"), 0);
}

TEST(VideoLoopback, ReadersAreWhatTheDriverLastCounted) {
  Rig rig;
  std::string silent = rig.node(1, {});
  FakeDevice counting;
  counting.counts_readers = true;
  std::string counted = rig.node(2, counting);
  auto quiet = rig.outputs->open(silent, 1280, 720);
  ASSERT_TRUE(quiet);
  EXPECT_EQ((*quiet)->readers(), std::nullopt);  // the driver does not tell
  auto out = rig.outputs->open(counted, 1280, 720);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->readers(), std::nullopt);  // nothing told yet
  rig.io->devices[counted].reader_events = {1, 2};
  EXPECT_EQ((*out)->readers(), 2u);
  EXPECT_EQ((*out)->readers(), 2u);
  rig.io->devices[counted].reader_events = {0};
  EXPECT_EQ((*out)->readers(), 0u);
}

TEST(VideoLoopback, TheControlDeviceAddsAndRemovesOneDevice) {
  test::TempDir dir;
  auto io = std::make_shared<FakeIo>();
  std::string node = (dir.path() / "v4l2loopback").string();
  auto control = make_v4l2_loopback_control(node, io);
  // No control device (an older driver, or none loaded): the node's error.
  auto missing = control->add("Tolvera Camera");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(strerror(ENOENT)), std::string::npos);

  FakeControlDevice& ctl = io->control_devices[node];
  auto added = control->add("Tolvera Camera");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 11u);
  ASSERT_EQ(ctl.added.size(), 1u);
  const LoopbackConfig& config = ctl.added[0];
  EXPECT_STREQ(config.card_label, "Tolvera Camera");
  EXPECT_EQ(config.output_nr, -1);
  EXPECT_EQ(config.capture_nr, -1);
  EXPECT_EQ(config.announce_all_caps, 0);
  EXPECT_EQ(config.max_buffers, -1);
  EXPECT_EQ(config.max_openers, -1);
  // A label longer than the driver's field is cut, its end kept for the terminator.
  ASSERT_TRUE(control->add(std::string(40, 'x')));
  EXPECT_EQ(std::string(ctl.added[1].card_label), std::string(31, 'x'));

  ASSERT_TRUE(control->remove(11));
  ctl.remove_answer = -EBUSY;
  auto busy = control->remove(12);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().find(strerror(EBUSY)), std::string::npos);
  EXPECT_EQ(ctl.removed, (std::vector<uint32_t>{11, 12}));
  ctl.add_answer = -EPERM;
  EXPECT_FALSE(control->add("Tolvera Camera"));
  EXPECT_EQ(io->open_fds(), 0u);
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
