// The V4L2 webcam backend on what this machine can make real: a folder of video nodes that
// are not capture devices, and ids that name no camera; and the listing against devices stood
// in at the ioctl boundary. (A machine with a webcam or the v4l2loopback module also streams;
// this one has neither.)
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/linux/backends.hpp"
#include "support/test_support.hpp"

namespace tolvera::platform {
namespace {

CameraFormatRequest any_format() {
  return {CameraFormatRequest::Kind::HighestFrameRate, 0, 0, "", 0, {"MJPEG", "YUYV", "NV12"}};
}

TEST(CameraV4l2, ListsNoCameraWhereThereIsNone) {
  test::TempDir dir;
  // Nodes named like video devices that are not: a plain file and a character device that
  // answers no V4L2 query.
  std::ofstream(dir.path() / "video0") << "not a device";
  std::filesystem::create_symlink("/dev/null", dir.path() / "video1");
  std::ofstream(dir.path() / "videox") << "";
  auto capture = make_v4l2_camera_capture(dir.path());
  auto cameras = capture->list();
  ASSERT_TRUE(cameras) << cameras.error();
  EXPECT_TRUE(cameras->empty());
  auto empty = make_v4l2_camera_capture(dir.path() / "missing")->list();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// An id from the settings file or a page that is not a listed camera is refused without the
// node or file it names being opened, even among the device folder's own nodes.
TEST(CameraV4l2, OpensNothingButAListedCamera) {
  test::TempDir dir;
  const std::filesystem::path node = dir.path() / "video0";
  std::ofstream(node) << "not a device";
  const std::filesystem::path other = dir.path() / "settings.json";
  std::ofstream(other) << "{}";
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, other.c_str(), IN_OPEN), 0);
  auto capture = make_v4l2_camera_capture(dir.path());
  auto by_number = capture->open(CameraId{uint32_t{0}}, any_format());
  ASSERT_FALSE(by_number);
  EXPECT_EQ(by_number.error(), "no camera number 0");
  for (const std::string& id : {other.string(), node.string(), std::string("/dev/null"),
                                std::string("/dev/video-none"), std::string()}) {
    auto opened = capture->open(CameraId{id}, any_format());
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error(), id.starts_with('/') ? "no camera with that id" : "noCamera") << id;
  }
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "a file an id named was opened";
  close(watch);
}

// Devices that answer the capability query only; the streaming itself is not stood in.
struct FakeNode {
  std::string card;
  std::string bus;
  uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
};
class FakeIo final : public V4l2Io {
 public:
  std::map<std::string, FakeNode> nodes;
  int open(const std::string& path) override {
    if (!nodes.count(path)) return -ENOENT;
    fds_[next_] = path;
    return next_++;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    if (request != VIDIOC_QUERYCAP) return -ENOTTY;
    const FakeNode& node = nodes.at(fds_.at(fd));
    auto* cap = static_cast<v4l2_capability*>(arg);
    *cap = {};
    memcpy(cap->card, node.card.data(), std::min(node.card.size(), sizeof cap->card));
    memcpy(cap->bus_info, node.bus.data(), std::min(node.bus.size(), sizeof cap->bus_info));
    cap->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
    cap->device_caps = node.caps;
    return 0;
  }
  long write(int, const void*, size_t) override { return -ENOTTY; }
  void close(int fd) override { fds_.erase(fd); }
  void* map(int, size_t, int64_t) override { return nullptr; }
  void unmap(void*, size_t) override {}
  bool event_pending(int) override { return false; }

 private:
  std::map<int, std::string> fds_;
  int next_ = 3;
};

// The program's own loopback device announces capture while it is written: it must neither be
// listed nor shift the numbers of the cameras after it, and a stored key finds its camera
// whatever else comes and goes.
TEST(CameraV4l2, TheOwnCameraNeverCountsAndKeysFollowTheirCamera) {
  test::TempDir dir;
  auto io = std::make_shared<FakeIo>();
  auto node = [&](int n, FakeNode fake) {
    std::string path = (dir.path() / ("video" + std::to_string(n))).string();
    std::ofstream(path) << "";
    io->nodes[path] = std::move(fake);
    return path;
  };
  std::string first = node(0, {"HD Webcam", "usb-0000:00:14.0-1"});
  node(5, {"Tolvera Camera", "platform:v4l2loopback-000"});
  std::string second = node(9, {"USB Cam", "usb-0000:00:14.0-2"});
  node(10, {"Metadata", "usb-0000:00:14.0-2", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING});
  auto excluded = [](std::string_view name) { return name.find("Tolvera") != name.npos; };
  auto capture = make_v4l2_camera_capture(dir.path(), excluded, io);
  auto list = capture->list();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].index, 0u);
  EXPECT_EQ((*list)[0].name, "HD Webcam");
  EXPECT_EQ((*list)[0].key, "usb-0000:00:14.0-1|HD Webcam");
  EXPECT_EQ((*list)[1].index, 1u);
  EXPECT_EQ((*list)[1].key, "usb-0000:00:14.0-2|USB Cam");

  // Which node an id reaches shows in the error of opening it (the nodes here are files).
  auto reaches = [&](const CameraId& id) {
    auto opened = capture->open(id, any_format());
    EXPECT_FALSE(opened);
    return opened ? std::string() : opened.error();
  };
  const std::string not_capture = " is not a video capture device";
  EXPECT_EQ(reaches(uint32_t{1}), second + not_capture);
  EXPECT_EQ(reaches(std::string("usb-0000:00:14.0-2|USB Cam")), second + not_capture);
  // The first camera unplugged: numbers move, the key does not.
  io->nodes.erase(first);
  EXPECT_EQ(reaches(uint32_t{0}), second + not_capture);
  EXPECT_EQ(reaches(std::string("usb-0000:00:14.0-2|USB Cam")), second + not_capture);
  // Plugged into another port: the one camera of that name.
  io->nodes[second].bus = "usb-0000:00:14.0-4";
  EXPECT_EQ(reaches(std::string("usb-0000:00:14.0-2|USB Cam")), second + not_capture);
  // Two of that name elsewhere, or none: no camera rather than a guess.
  node(11, {"USB Cam", "usb-0000:00:14.0-3"});
  EXPECT_EQ(reaches(std::string("usb-0000:00:14.0-2|USB Cam")), "noCamera");
  EXPECT_EQ(reaches(std::string("usb-1|Gone Cam")), "noCamera");
  EXPECT_EQ(reaches(std::string("platform:v4l2loopback-000|Tolvera Camera")), "noCamera");
  EXPECT_EQ(reaches(uint32_t{2}), "no camera number 2");
}

}  // namespace
}  // namespace tolvera::platform
