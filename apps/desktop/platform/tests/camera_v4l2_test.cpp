// The V4L2 webcam backend on what this machine can make real: a folder of video nodes that
// are not capture devices, and ids that name no camera. (A machine with a webcam or the
// v4l2loopback module also streams; this one has neither.)
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
    EXPECT_EQ(opened.error(), "no camera with that id") << id;
  }
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "a file an id named was opened";
  close(watch);
}

}  // namespace
}  // namespace tolvera::platform
