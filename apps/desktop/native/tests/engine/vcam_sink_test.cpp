#include <gtest/gtest.h>

#include <chrono>

#include "engine/vcam/sink.hpp"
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

}  // namespace
}  // namespace tolvera
