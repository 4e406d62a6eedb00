// The camera self-test: its switches, the test pattern, the bitmap, the ring reader's counts
// against the real writer and against hand-made slots, and whole runs with a scripted webcam.
#include "shell/camera_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform_fake/fake_camera.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using platform::fake::FakeCameraCapture;
using platform::fake::FakeCameraDevice;

TEST(CameraTestOptions, DurationWebcamAndTheirDefaults) {
  struct Case {
    Args args;
    uint64_t seconds;
    std::optional<std::string> id;
    bool use_webcam;
  };
  const Case cases[] = {
      {{"app", "--camera-test"}, 5, std::nullopt, false},
      {{"app", "--camera-test", "0"}, 1, std::nullopt, false},
      {{"app", "--camera-test", "500"}, 120, std::nullopt, false},
      {{"app", "--camera-test", "120"}, 120, std::nullopt, false},
      {{"app", "--camera-test", "+7"}, 7, std::nullopt, false},
      {{"app", "--camera-test", "abc"}, 5, std::nullopt, false},
      {{"app", "--camera-test", "-1"}, 5, std::nullopt, false},
      {{"app", "--camera-test", "+"}, 5, std::nullopt, false},
      {{"app", "--camera-test", ""}, 5, std::nullopt, false},
      {{"app", "--camera-test", "18446744073709551616"}, 5, std::nullopt, false},
      {{"app", "--camera-test", "18446744073709551615"}, 120, std::nullopt, false},
      {{"app", "3", "--camera-test", "--webcam"}, 5, std::nullopt, true},
      {{"app", "--camera-test", "2", "--webcam-id", "7"}, 2, "7", true},
      {{"app", "--camera-test", "--webcam-id", "--save", "f"}, 5, "--save", true},
      {{"app", "--camera-test", "--webcam-id"}, 5, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto o = camera_test_options(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.seconds, c.seconds) << what;
    EXPECT_EQ(o.webcam_id, c.id) << what;
    EXPECT_EQ(o.use_webcam, c.use_webcam) << what;
  }
}

// B, G, R, A of a pixel.
std::array<uint8_t, 4> pixel(const VcamFrame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = f.bytes.data() + (size_t{y} * f.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(CameraTestPattern, BarsMovingWhiteBarAndBadge) {
  using P = std::array<uint8_t, 4>;
  VcamFrame f = camera_test_pattern(1);
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 720u);
  ASSERT_EQ(f.bytes.size(), 3686400u);
  EXPECT_EQ(pixel(f, 0, 700), (P{192, 192, 192, 255}));    // grey
  EXPECT_EQ(pixel(f, 182, 700), (P{192, 192, 192, 255}));  // 7 x 182 / 1280 = 0
  EXPECT_EQ(pixel(f, 183, 700), (P{0, 192, 192, 255}));    // yellow
  EXPECT_EQ(pixel(f, 400, 700), (P{192, 192, 0, 255}));    // cyan
  EXPECT_EQ(pixel(f, 600, 700), (P{0, 192, 0, 255}));      // green
  EXPECT_EQ(pixel(f, 800, 700), (P{192, 0, 192, 255}));    // magenta
  EXPECT_EQ(pixel(f, 1000, 700), (P{0, 0, 192, 255}));     // red
  EXPECT_EQ(pixel(f, 1279, 700), (P{192, 0, 0, 255}));     // blue
  for (uint32_t x : {8u, 15u}) EXPECT_EQ(pixel(f, x, 0), (P{255, 255, 255, 255})) << x;
  EXPECT_NE(pixel(f, 7, 0), (P{255, 255, 255, 255}));
  EXPECT_NE(pixel(f, 16, 0), (P{255, 255, 255, 255}));
  // The badge, drawn last, over the bars.
  EXPECT_EQ(pixel(f, 1190, 34), (P{15, 11, 11, 255}));
  // The bar wraps every 160 frames.
  EXPECT_EQ(camera_test_pattern(161).bytes, f.bytes);
  // Drawn over an earlier frame, nothing of it stays (its white bar elsewhere).
  VcamFrame reused = camera_test_pattern(40);
  draw_camera_test_pattern(reused, 1);
  EXPECT_EQ(reused.bytes, f.bytes);
  EXPECT_EQ(pixel(camera_test_pattern(159), 1275, 300), (P{255, 255, 255, 255}));
}

TEST(CameraTestBitmap, HeaderAndTopRowFirst) {
  VcamFrame f = vcam_frame_blank(3, 2);
  for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> expected_header = {
      'B', 'M', 78,   0,    0,    0,    0,    0,    0, 0, 54, 0, 0, 0, 40, 0, 0,  0,
      3,   0,   0,    0,    0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 32, 0, 0, 0, 0,  0, 24, 0,
      0,   0,   0x13, 0x0B, 0,    0,    0x13, 0x0B, 0, 0, 0,  0, 0, 0, 0,  0, 0,  0};
  auto bmp = camera_test_bitmap(f);
  ASSERT_EQ(bmp.size(), 78u);
  EXPECT_EQ(std::vector<uint8_t>(bmp.begin(), bmp.begin() + 54), expected_header);
  EXPECT_EQ(std::vector<uint8_t>(bmp.begin() + 54, bmp.end()), f.bytes);
  EXPECT_EQ(camera_test_bitmap(camera_test_pattern(0)).size(), 3686454u);
}

struct TestRing {
  std::vector<uint64_t> words = std::vector<uint64_t>(ring::kMappingSize / 8, 0);
  uint8_t* base() { return reinterpret_cast<uint8_t*>(words.data()); }
  RingView view() { return *ring_header_init(base()); }
};

uint64_t delivered(const RingView& ring) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(ring.base + ring::kDeliveredFrames))
      .load();
}

template <class F>
void wait_for(F condition) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!condition() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(condition());
}

// Publishes a hand-made slot as the writer would.
void publish(const RingView& ring, int64_t seq, uint32_t w, uint32_t h, uint32_t bytes) {
  RingView slot{ring.slot(static_cast<uint32_t>(seq % 3))};
  slot.set_i64(ring::kSlotBegin, seq);
  slot.set_u32(ring::kSlotWidth, w);
  slot.set_u32(ring::kSlotHeight, h);
  slot.set_u32(ring::kSlotFourcc, ring::kFourccNv12);
  slot.set_u32(ring::kSlotDataBytes, bytes);
  slot.set_i64(ring::kSlotCommit, seq);
  ring.set_i64(ring::kLatest, seq);
}

TEST(CameraTestReader, CountsReadSkippedAndWrongSizes) {
  TestRing memory;
  RingView ring = memory.view();
  auto clock = platform::make_system_clock();
  std::atomic<bool> stop{false};
  std::expected<CameraTestCounts, RingError> result;
  std::thread reader([&] { result = camera_test_reader(stop, ring, *clock); });
  // The reader asks for 1280 x 720 NV12 at 30 frames a second and keeps its heartbeat fresh.
  wait_for([&] { return ring.i64(ring::kConsumerHeartbeat) > 0; });
  EXPECT_EQ(ring.u32(ring::kRequestWidth), 1280u);
  EXPECT_EQ(ring.u32(ring::kRequestHeight), 720u);
  EXPECT_EQ(ring.u32(ring::kRequestFourcc), ring::kFourccNv12);
  EXPECT_EQ(ring.u32(ring::kRequestRate), 3000u);

  publish(ring, 0, 4, 2, 12);  // 4 x 2 NV12 is 12 bytes
  wait_for([&] { return delivered(ring) >= 1; });
  // Seen again and again until the next frame, counted once.
  uint64_t before = delivered(ring);
  wait_for([&] { return delivered(ring) >= before + 2; });
  publish(ring, 2, 4, 2, 13);  // one frame missed, and a size that does not match
  before = delivered(ring);
  wait_for([&] { return delivered(ring) >= before + 2; });
  // A commit that never matches: not a consistent copy, nothing counted.
  RingView{ring.slot(0)}.set_i64(ring::kSlotCommit, 99);
  ring.set_i64(ring::kLatest, 3);
  std::this_thread::sleep_for(100ms);
  stop = true;
  reader.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->read, 2u);
  EXPECT_EQ(result->skipped, 1u);
  EXPECT_EQ(result->bad_sizes, 1u);
}

TEST(CameraTestReader, RefusesARingWithoutAValidHeader) {
  auto clock = platform::make_system_clock();
  std::atomic<bool> stop{true};
  std::vector<uint64_t> zero(ring::kMappingSize / 8, 0);
  auto none = camera_test_reader(stop, RingView{reinterpret_cast<uint8_t*>(zero.data())}, *clock);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(ring_error_text(none.error()), "BadMagic");
  TestRing memory;
  RingView ring = memory.view();
  ring.set_u32(ring::kVersionAt, 2);
  auto old = camera_test_reader(stop, ring, *clock);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(ring_error_text(old.error()), "BadVersion(2)");
}

// A webcam that hands out a small frame every 10 ms, or one that cannot be opened.
std::shared_ptr<FakeCameraCapture> webcam(bool works) {
  auto layer = std::make_shared<FakeCameraCapture>();
  layer->set_devices(std::vector<platform::CameraInfo>{{0, "USB Cam"}});
  layer->set_opener([works](const platform::CameraId&, const platform::CameraFormatRequest&)
                        -> std::expected<std::unique_ptr<platform::CameraDevice>, std::string> {
    if (!works) return std::unexpected(std::string("no camera number 7"));
    return std::make_unique<FakeCameraDevice>(
        platform::CameraFormat{"GRAY", 64, 36, 30},
        []() -> std::expected<platform::CameraFrame, std::string> {
          std::this_thread::sleep_for(10ms);
          return platform::CameraFrame{"GRAY", 64, 36, std::vector<uint8_t>(64 * 36, 200)};
        });
  });
  return layer;
}

struct TestRun {
  int code;
  std::string out;
};

TestRun run_test(const Args& args, std::shared_ptr<FakeCameraCapture> cameras) {
  TestRun run{0, ""};
  CameraTestEnv env{std::move(cameras), platform::make_system_clock(),
                    [&](std::string_view text) { run.out += text; }};
  run.code = camera_test(args, env);
  return run;
}

TEST(CameraTest, AWebcamThatDoesNotStartFailsTheRunAfterThePattern) {
  TestRun r = run_test({"app", "--camera-test", "0", "--webcam-id", "7"}, webcam(false));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("webcam: no camera number 7\nframe 0: ")) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out,
      std::regex(R"("webcamFrames":0,"webcamDecoded":0,"webcamFps":0\.0,"inUse":true\}\n$)")))
      << r.out;
}

TEST(CameraTest, WebcamFramesTravelInsteadOfThePattern) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("camera_test_" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".bmp");
  TestRun r =
      run_test({"app", "--camera-test", "1", "--webcam", "--save", file.string()}, webcam(true));
  EXPECT_EQ(r.code, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex(R"("badSizes":0,"fps":[0-9.]+,"webcamFrames":([0-9]+),"webcamDecoded":([0-9]+))")))
      << r.out;
  EXPECT_GT(std::stoull(m[1]), 0u);
  EXPECT_GE(std::stoull(m[2]), std::stoull(m[1]));
  // The saved frame is the scaled webcam picture: grey 200 everywhere.
  std::FILE* in = std::fopen(file.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::vector<uint8_t> bytes(3686454);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size() + 1, in), bytes.size());
  std::fclose(in);
  std::filesystem::remove(file);
  EXPECT_EQ(bytes[54], 200);
  EXPECT_EQ(bytes[54 + 4 * 1190 + 4 * 1280 * 34], 200);  // no badge over a webcam picture
}

TEST(CameraTest, ASaveThatFailsIsReportedAndDoesNotChangeTheCode) {
  TestRun r =
      run_test({"app", "--camera-test", "0", "--save", "/nonexistent-dir/f.bmp"}, webcam(false));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("\nsave: No such file or directory\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tolvera
