#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "engine/vcam/capture.hpp"
#include "platform/log.hpp"
#include "platform_fake/fake_camera.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::CameraFormat;
using platform::CameraFrame;
using platform::CameraId;
using platform::CameraInfo;
using platform::fake::FakeCameraCapture;
using platform::fake::FakeCameraDevice;

struct WarningCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::Sink previous;
  WarningCapture() {
    previous = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex);
      if (r.level == log::Level::Warn) lines.emplace_back(r.message);
    });
  }
  ~WarningCapture() { log::set_sink(previous); }
  size_t count() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
};

CameraFrame gray_frame() {
  return {"GRAY", 2, 1, {9, 9}};
}

// A camera whose reads run `read`.
std::shared_ptr<FakeCameraCapture> camera(FakeCameraDevice::Reader read) {
  auto layer = std::make_shared<FakeCameraCapture>();
  layer->set_devices(std::vector<CameraInfo>{{0, "USB Cam"}});
  layer->set_opener([read](const CameraId&, const platform::CameraFormatRequest&)
                        -> std::expected<std::unique_ptr<platform::CameraDevice>, std::string> {
    return std::make_unique<FakeCameraDevice>(CameraFormat{"GRAY", 2, 1, 30}, read);
  });
  return layer;
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(VcamCapture, ChoosesAWebcamThatIsNotOurOwn) {
  auto layer = std::make_shared<FakeCameraCapture>();
  layer->set_devices(std::vector<CameraInfo>{{0, "Tolvera Camera"}});
  EXPECT_EQ(webcam_capture_start(layer, std::nullopt).error(), "noCamera");
  layer->set_devices(std::vector<CameraInfo>{});
  EXPECT_EQ(webcam_capture_start(layer, std::nullopt).error(), "noCamera");
  layer->set_devices(std::unexpected(std::string("enumeration failed")));
  EXPECT_EQ(webcam_capture_start(layer, std::nullopt).error(), "enumeration failed");
  EXPECT_TRUE(layer->opened().empty());
  // Every format request fails: the last failure's text.
  layer->set_devices(std::vector<CameraInfo>{{0, "my TOLVERA cam"}, {1, "USB Cam"}});
  EXPECT_EQ(webcam_capture_start(layer, std::nullopt).error(), "no camera");
  auto opened = layer->opened();
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[0].first, CameraId{uint32_t{1}});
  EXPECT_EQ(opened[0].second.pixel_format, "MJPEG");
  EXPECT_EQ(opened[2].second.pixel_format, "YUYV");
  EXPECT_EQ(opened[3].second.kind, platform::CameraFormatRequest::Kind::HighestFrameRate);
}

TEST(VcamCapture, IdsAreNumbersOrIdentifierTexts) {
  struct Case {
    const char* id;
    CameraId want;
  } cases[] = {{"2", uint32_t{2}},
               {"+2", uint32_t{2}},
               {"-2", std::string("-2")},
               {"2 ", std::string("2 ")},
               {"", std::string("")},
               {"+", std::string("+")},
               {"4294967296", std::string("4294967296")},
               {"/dev/video0", std::string("/dev/video0")}};
  for (const Case& c : cases) EXPECT_EQ(webcam_id(c.id), c.want) << c.id;
  EXPECT_TRUE(is_own_device_name("TOLVERA Camera"));
  EXPECT_FALSE(is_own_device_name("Tolvra Camera"));
}

TEST(VcamCapture, FramesAreHandedOutOnce) {
  std::atomic<int> reads{0};
  auto layer = camera([&]() -> std::expected<CameraFrame, std::string> {
    if (reads++ == 0) return gray_frame();
    std::this_thread::sleep_for(2ms);
    return CameraFrame{"GRAY", 2, 1, {1}};  // too short: not decoded, never handed out
  });
  auto capture = webcam_capture_start(layer, std::string("+0"));
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(eventually([&] { return capture->shared->frames_decoded.load() == 1; }));
  VcamFrame first;
  ASSERT_TRUE(webcam_take_latest_frame(*capture, first));
  EXPECT_EQ(first.bytes[0], 9);
  EXPECT_FALSE(webcam_take_latest_frame(*capture, first));
  EXPECT_EQ(first.bytes[0], 9);
  webcam_capture_stop(std::move(*capture));
}

// The capture thread decodes into buffers the producer gives back: a stream of pictures goes
// round three buffers, none is made per picture.
TEST(VcamCapture, PicturesGoRoundThreeBuffers) {
  std::atomic<uint8_t> shade{0};
  auto layer = camera([&]() -> std::expected<CameraFrame, std::string> {
    std::this_thread::sleep_for(1ms);
    return CameraFrame{"RAWRGB", 64, 36, std::vector<uint8_t>(64 * 36 * 3, shade.fetch_add(1))};
  });
  auto capture = webcam_capture_start(layer, std::string("0"));
  ASSERT_TRUE(capture) << capture.error();
  VcamFrame picture;
  std::set<const uint8_t*> buffers;
  for (int taken = 0; taken < 40;) {
    if (!eventually([&] { return webcam_take_latest_frame(*capture, picture); })) break;
    ++taken;
    buffers.insert(picture.bytes.data());
  }
  webcam_capture_stop(std::move(*capture));
  EXPECT_LE(buffers.size(), 3u);
  EXPECT_EQ(picture.bytes.size(), 64u * 36 * 4);
}

TEST(VcamCapture, TheHundredAndFiftyFirstFailedReadEndsTheCapture) {
  for (int failures : {150, 151}) {
    WarningCapture warnings;
    std::atomic<int> reads{0};
    auto layer = camera([&]() -> std::expected<CameraFrame, std::string> {
      if (reads++ < failures) return std::unexpected(std::string("device gone"));
      return gray_frame();
    });
    WebcamTiming timing;
    timing.failed_read_pause = 1ms;
    auto capture = webcam_capture_start(layer, std::nullopt, timing);
    ASSERT_TRUE(capture);
    if (failures == 151) {
      ASSERT_TRUE(eventually([&] { return capture->shared->ended.load(); }));
      EXPECT_EQ(reads.load(), 151);
      EXPECT_EQ(capture->shared->frames_decoded.load(), 0u);
    } else {
      ASSERT_TRUE(eventually([&] { return capture->shared->frames_decoded.load() > 0; }));
      EXPECT_FALSE(capture->shared->ended.load());
    }
    EXPECT_EQ(warnings.count(), 2u);  // the 1st and the 100th
    webcam_capture_stop(std::move(*capture), timing);
  }
}

TEST(VcamCapture, StopDoesNotWaitForAReadThatHangs) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto reading = std::make_shared<std::atomic<bool>>(false);
  auto layer = camera([released, reading]() -> std::expected<CameraFrame, std::string> {
    reading->store(true);
    released.wait();
    return gray_frame();
  });
  auto capture = webcam_capture_start(layer, std::nullopt);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(eventually([&] { return reading->load(); }));
  auto start = std::chrono::steady_clock::now();
  webcam_capture_stop(std::move(*capture));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 20s);
  release->set_value();  // the detached thread ends by itself
}

TEST(VcamCapture, ACameraThatNeverAnswersTimesOut) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto layer = std::make_shared<FakeCameraCapture>();
  layer->set_opener([released](const CameraId&, const platform::CameraFormatRequest&)
                        -> std::expected<std::unique_ptr<platform::CameraDevice>, std::string> {
    released.wait();
    return std::unexpected(std::string("late"));
  });
  auto start = std::chrono::steady_clock::now();
  auto capture = webcam_capture_start(layer, std::string("1"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "timeout");
  release->set_value();
}

TEST(VcamCapture, TheListLeavesOutOurOwnCamera) {
  FakeCameraCapture layer;
  layer.set_devices(std::vector<CameraInfo>{{0, "Tolvera Camera"}, {1, "USB Cam"}, {2, "USB Cam"}});
  EXPECT_EQ(webcam_list_json(webcam_list(layer)),
            R"([{"id":"1","name":"USB Cam"},{"id":"2","name":"USB Cam"}])");
  // A layer's key stands for the camera where it has one: the choice outlives renumbering.
  layer.set_devices(std::vector<CameraInfo>{{0, "USB Cam", "usb-1|USB Cam"}, {1, "Desk Cam", ""}});
  EXPECT_EQ(webcam_list_json(webcam_list(layer)),
            R"([{"id":"usb-1|USB Cam","name":"USB Cam"},{"id":"1","name":"Desk Cam"}])");
  EXPECT_EQ(webcam_id("usb-1|USB Cam"), CameraId(std::string("usb-1|USB Cam")));
  // Names cut inside a character, or not UTF-8 at all, keep their place in the list.
  layer.set_devices(
      std::vector<CameraInfo>{{0, "HD Cam \xE2\x82"}, {1, "\xFF\xFEx"}, {2, "Caf\xC3\xA9"}});
  EXPECT_EQ(webcam_list_json(webcam_list(layer)),
            "[{\"id\":\"0\",\"name\":\"HD Cam \uFFFD\"},{\"id\":\"1\",\"name\":\"\uFFFD\uFFFDx\"},"
            "{\"id\":\"2\",\"name\":\"Caf\u00E9\"}]");
  WarningCapture warnings;
  layer.set_devices(std::unexpected(std::string("no access")));
  EXPECT_EQ(webcam_list_json(webcam_list(layer)), "[]");
  ASSERT_EQ(warnings.count(), 1u);
  EXPECT_EQ(warnings.lines[0], "[vcam] camera list: no access");
}

}  // namespace
}  // namespace tolvera
