// The V4L2 webcam backend on what this machine can make real: a folder of video nodes that
// are not capture devices, and ids that name no camera. (A machine with a webcam or the
// v4l2loopback module also streams; this one has neither.)
#include <gtest/gtest.h>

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

TEST(CameraV4l2, RefusesWhatIsNotACaptureDevice) {
  auto capture = make_v4l2_camera_capture("/nonexistent");
  auto by_number = capture->open(CameraId{uint32_t{0}}, any_format());
  ASSERT_FALSE(by_number);
  EXPECT_EQ(by_number.error(), "no camera number 0");
  auto null = capture->open(CameraId{std::string("/dev/null")}, any_format());
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error(), "/dev/null is not a video capture device");
  auto missing = capture->open(CameraId{std::string("/dev/video-none")}, any_format());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/dev/video-none"), std::string::npos);
}

}  // namespace
}  // namespace tolvera::platform
