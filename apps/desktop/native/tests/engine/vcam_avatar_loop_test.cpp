#include <gtest/gtest.h>

#include "engine/vcam/avatar_loop.hpp"
#include "support/jpeg_fixture.hpp"

namespace tolvera {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A JPEG with FF D9 in a comment segment, followed by bytes that are not a start marker.
Bytes jpeg_with_inner_end_marker() {
  Bytes jpeg = test::solid_jpeg(8, 8, 0, 200, 0);
  Bytes comment = {0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xD9, 0x41, 0x42};
  jpeg.insert(jpeg.begin() + 2, comment.begin(), comment.end());
  return jpeg;
}

TEST(AvatarLoop, SplitsBackToBackImagesAndSkipsJunk) {
  Bytes a = test::solid_jpeg(16, 8, 255, 0, 0);
  Bytes b = test::solid_jpeg(16, 8, 0, 0, 255);
  auto loop =
      avatar_loop_decode_task(join({{1, 2, 0xFF, 0xD8, 0}, a, b, {0xFF, 0xD8, 0xFF, 7}}), 30);
  ASSERT_TRUE(loop);
  const AvatarLoop& l = **loop;
  ASSERT_EQ(l.frames.size(), 2u);
  EXPECT_EQ(l.frames[0].first, 5u);
  EXPECT_EQ(l.frames[0].second, l.frames[1].first);  // ranges touch
  EXPECT_EQ(l.frames[1].second, 5 + a.size() + b.size());
  EXPECT_EQ(l.fps, 30u);
  auto second = avatar_loop_frame(l, 1);
  ASSERT_TRUE(second);
  EXPECT_GT(second->bytes[0], 200);  // blue
}

TEST(AvatarLoop, AnInnerEndMarkerDoesNotEndTheImage) {
  Bytes inner = jpeg_with_inner_end_marker();
  auto loop = avatar_loop_decode_task(join({inner, test::solid_jpeg(8, 8, 1, 1, 1)}), {});
  ASSERT_TRUE(loop);
  ASSERT_EQ((*loop)->frames.size(), 2u);
  EXPECT_EQ((*loop)->frames[0].second, inner.size());
}

TEST(AvatarLoop, DamagedImagesAreLeftOut) {
  Bytes good = test::solid_jpeg(8, 8, 9, 9, 9);
  Bytes damaged = good;
  damaged.erase(damaged.begin() + 20, damaged.begin() + 60);
  Bytes unfinished(good.begin(), good.end() - 2);
  auto loop = avatar_loop_decode_task(join({good, damaged, good, unfinished}), {});
  ASSERT_TRUE(loop);
  EXPECT_EQ((*loop)->frames.size(), 2u);
  EXPECT_EQ((*loop)->frames[1].first, good.size() + damaged.size());
  EXPECT_FALSE(avatar_loop_decode_task(join({damaged, {0, 1, 2}}), 25));
  EXPECT_FALSE(avatar_loop_decode_task({}, 25));
}

TEST(AvatarLoop, RequestedRates) {
  Bytes one = test::solid_jpeg(8, 8, 9, 9, 9);
  struct Case {
    std::optional<uint32_t> asked;
    uint32_t fps;
  } cases[] = {{0, 25}, {61, 25}, {std::nullopt, 25}, {1, 1}, {60, 60}};
  for (const Case& c : cases) {
    auto loop = avatar_loop_decode_task(one, c.asked);
    ASSERT_TRUE(loop);
    EXPECT_EQ((*loop)->fps, c.fps);
  }
}

TEST(AvatarLoop, FrameIndexWrapsWithoutOverflow) {
  AvatarLoop loop;
  loop.fps = 25;
  loop.frames.assign(50, {0, 0});
  EXPECT_EQ(avatar_loop_frame_index(loop, 0), 0u);
  EXPECT_EQ(avatar_loop_frame_index(loop, 2500), 12u);
  EXPECT_EQ(avatar_loop_frame_index(loop, 39), 0u);
  EXPECT_EQ(avatar_loop_frame_index(loop, 40), 1u);
  // 2^64 - 1 ms x 25 overflows 64 bits: floor((2^64 - 1) x 25 / 1000) mod 50.
  __extension__ using u128 = unsigned __int128;
  u128 big = static_cast<u128>(UINT64_MAX) * 25 / 1000;
  EXPECT_EQ(avatar_loop_frame_index(loop, UINT64_MAX), static_cast<uint64_t>(big % 50));
  EXPECT_FALSE(avatar_loop_frame(loop, 50));
}

}  // namespace
}  // namespace tolvera
