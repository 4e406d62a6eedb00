// The camera picture of one tick, on a manual clock: the webcam with its output delay, face
// frames and avatar loops, patches, the overlay and the preview.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "engine/vcam/compose.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/jpeg_fixture.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::fake::ManualClock;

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

const uint8_t* pixel(const VcamFrame& f, uint32_t x, uint32_t y) {
  return f.bytes.data() + (size_t{y} * f.width + x) * 4;
}

// A loop of solid grey images, frame i at grey 5 * i.
std::shared_ptr<const AvatarLoop> grey_loop(size_t frames, uint32_t fps, uint8_t base = 0) {
  auto loop = std::make_shared<AvatarLoop>();
  loop->fps = fps;
  for (size_t i = 0; i < frames; ++i) {
    auto v = static_cast<uint8_t>(base + 5 * i);
    auto jpeg = test::solid_jpeg(32, 18, v, v, v, true);
    uint64_t start = loop->bytes.size();
    loop->bytes.insert(loop->bytes.end(), jpeg.begin(), jpeg.end());
    loop->frames.emplace_back(start, loop->bytes.size());
  }
  return loop;
}

struct Composer {
  VcamShared shared;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CompositionState state{clock->now()};
  WebcamCapture camera{std::make_shared<WebcamShared>(), NamedThread{}};
  VcamFrame out;
  int64_t face_ms = 1000;

  ComposeClock at() const { return {platform::unix_time_ms(*clock), clock->now(), face_ms}; }
  bool tick(EffectiveSource source = EffectiveSource::Webcam) {
    return compose_frame(state, shared, source, &camera, at(), out);
  }
  // A new webcam picture of one grey level.
  void feed(uint8_t grey) {
    camera.shared->latest.with([&](auto& slot) { slot = solid(64, 36, grey, grey, grey); });
  }
  uint8_t shown() const { return out.bytes.at(0); }
};

TEST(VcamCompose, WithoutDelayTheLivePictureIsShownAndNoHistoryKept) {
  Composer c;
  EXPECT_FALSE(c.tick());  // no picture yet
  for (uint8_t v = 10; v < 20; ++v) {
    c.feed(v);
    ASSERT_TRUE(c.tick());
    EXPECT_EQ(c.shown(), v);
    EXPECT_EQ(c.out.width, 1280u);
    EXPECT_EQ(c.out.height, 720u);
    EXPECT_TRUE(c.state.delay_queue.empty());
    c.clock->advance(33ms);
  }
  EXPECT_TRUE(c.tick());  // no new picture: the last one again
  EXPECT_EQ(c.shown(), 19);
}

TEST(VcamCompose, TheDelayRampsAt300MsPerSecondAndShowsThePictureOfThatAge) {
  Composer c;
  c.shared.delay_target_ms = 1000;
  // Tick k is at 100 k ms and brings picture k + 1.
  for (int k = 0; k <= 40; ++k) {
    c.feed(static_cast<uint8_t>(k + 1));
    ASSERT_TRUE(c.tick());
    double expected = std::min(30.0 * k, 1000.0);
    ASSERT_NEAR(c.state.current_delay, expected, 1e-6) << k;
    // The newest picture taken at or before now - delay.
    int newest = static_cast<int>((100 * k - std::lround(expected)) / 100);
    ASSERT_EQ(c.shown(), newest + 1) << k;
    c.clock->advance(100ms);
  }
  EXPECT_EQ(c.state.target_delay, 1000u);
  EXPECT_FALSE(c.state.delay_queue.empty());
  // Back to no delay: it shrinks at the same rate, then the history goes and the live picture
  // returns.
  c.shared.delay_target_ms = 0;
  int k = 41;
  for (; c.state.current_delay > 0.5 || !c.state.delay_queue.empty(); ++k) {
    c.feed(static_cast<uint8_t>(k + 1));
    ASSERT_TRUE(c.tick());
    ASSERT_LT(k, 80);
    c.clock->advance(100ms);
  }
  EXPECT_EQ(k, 41 + 34);  // 1000 ms at 30 ms a tick
  EXPECT_EQ(c.state.current_delay, 0.0);
  EXPECT_EQ(c.shown(), k);  // the picture fed on the last tick
}

TEST(VcamCompose, ARequestAboveFourSecondsIsAppliedAsFour) {
  Composer c;
  c.shared.delay_target_ms = 5000;
  c.feed(1);
  c.tick();
  EXPECT_EQ(delay_target_limit(), 4000u);
  EXPECT_EQ(c.state.target_delay, 4000u);
}

TEST(VcamCompose, TheHistoryStaysWithinItsBudget) {
  DelayQueue queue;
  VcamFrame picture = solid(96, 54, 1, 2, 3);
  for (uint64_t i = 0; i < 70; ++i) queue.append(i * 66, picture);
  EXPECT_EQ(queue.size(), 64u);
  EXPECT_EQ(queue.total_bytes(), 64u * 960 * 540 * 4);
  EXPECT_EQ(queue.at(0).at_ms, 6u * 66);
  EXPECT_EQ(queue.at(0).seq, 6u);
}

// Face frames come as JPEG: of those due at a tick only the newest that decodes is shown (a
// newer one that does not decode is dropped), and it is held 200 ms.
TEST(VcamCompose, AFaceFrameIsHeld200MsThenTheIdleLoopReturns) {
  Composer c;
  c.shared.bank_avatar.with([](auto& slot) { slot = grey_loop(2, 25, 100); });
  auto grey = [](uint8_t v) { return test::solid_jpeg(64, 36, v, v, v, true); };
  const std::vector<uint8_t> broken{0xFF, 0xD8, 1, 2};
  face_frame_push(c.shared, grey(10), 990);
  face_frame_push(c.shared, grey(70), 1000);
  face_frame_push(c.shared, broken, 1000);
  face_frame_push(c.shared, grey(90), 1500);
  face_frame_push(c.shared, broken, 1600);
  struct Step {
    int64_t face_ms;
    int shown;  // -1: the loop
  } steps[] = {{1000, 70}, {1100, 70}, {1200, 70}, {1201, -1},
               {1499, -1}, {1500, 90}, {1600, 90}, {1701, -1}};
  for (const Step& s : steps) {
    c.face_ms = s.face_ms;
    ASSERT_TRUE(c.tick(EffectiveSource::BankAvatar)) << s.face_ms;
    EXPECT_NEAR(c.shown(), s.shown < 0 ? 100 : s.shown, 2) << s.face_ms;
  }
  EXPECT_TRUE(c.shared.face_frames.with([](const auto& q) { return q.empty(); }));
}

TEST(VcamCompose, ALoopWrapsAfterItsLengthAndAnotherLoopStartsOver) {
  Composer c;
  c.shared.own_avatar.with([](auto& slot) { slot = grey_loop(50, 25); });
  auto frame_shown = [&] { return (c.shown() + 2) / 5; };
  ASSERT_TRUE(c.tick(EffectiveSource::OwnAvatar));
  EXPECT_EQ(frame_shown(), 0);
  c.clock->advance(1960ms);
  ASSERT_TRUE(c.tick(EffectiveSource::OwnAvatar));
  EXPECT_EQ(frame_shown(), 49);
  c.clock->advance(40ms);
  ASSERT_TRUE(c.tick(EffectiveSource::OwnAvatar));
  EXPECT_EQ(frame_shown(), 0);
  c.clock->advance(400ms);
  ASSERT_TRUE(c.tick(EffectiveSource::OwnAvatar));
  EXPECT_EQ(frame_shown(), 10);
  c.shared.own_avatar.with([](auto& slot) { slot = grey_loop(50, 25); });
  ASSERT_TRUE(c.tick(EffectiveSource::OwnAvatar));
  EXPECT_EQ(frame_shown(), 0);
  c.shared.own_avatar.with([](auto& slot) { slot.reset(); });
  EXPECT_FALSE(c.tick(EffectiveSource::OwnAvatar));
}

TEST(VcamCompose, OnlyTheNewestDuePatchIsDrawnAndStaleOnesAreDropped) {
  Composer c;
  c.feed(0);
  auto now = static_cast<int64_t>(platform::unix_time_ms(*c.clock));
  auto patch = [&](int64_t due, uint8_t value) {
    TimedPatch p;
    p.width = 16;
    p.height = 4;
    p.image.assign(16 * 4 * 4, value);
    p.image[3] = 255;
    for (size_t i = 3; i < p.image.size(); i += 4) p.image[i] = 255;
    p.due = due;
    p.x = 10;
    p.y = 10;
    return p;
  };
  c.shared.patches.with([&](auto& q) {
    q.push_back(patch(now - 2001, 50));  // stale: never drawn
    q.push_back(patch(now - 100, 80));
    q.push_back(patch(now, 200));
    q.push_back(patch(now + 500, 120));  // not yet
  });
  ASSERT_TRUE(c.tick());
  EXPECT_EQ(pixel(c.out, 14, 12)[0], 200);
  EXPECT_EQ(c.shared.patches.with([](const auto& q) { return q.size(); }), 1u);
  c.clock->advance(600ms);
  c.feed(0);
  ASSERT_TRUE(c.tick());
  EXPECT_EQ(pixel(c.out, 14, 12)[0], 120);
  EXPECT_EQ(c.shared.patches.with([](const auto& q) { return q.size(); }), 0u);
}

TEST(VcamCompose, APatchFadesInFromItsTopAndSides) {
  VcamFrame frame = solid(64, 32, 0, 0, 0);
  TimedPatch p;
  p.width = 16;
  p.height = 4;
  p.x = 10;
  p.y = 10;
  for (int i = 0; i < 16 * 4; ++i) p.image.insert(p.image.end(), {200, 100, 50, 255});
  draw_patch(frame, p);
  struct Case {
    uint32_t c, r;
    uint8_t b;
  } cases[] = {{4, 0, 0},    // top row: v = 0
               {0, 2, 0},    // left edge: a = 0
               {1, 2, 100},  // a = 0.5: 200 x 0.5 + 0.5
               {4, 2, 200},  // inside
               {4, 1, 100},  // v = 0.5
               {15, 3, 0},   // right edge
               {14, 3, 100}};
  for (const Case& k : cases) {
    EXPECT_EQ(pixel(frame, 10 + k.c, 10 + k.r)[0], k.b) << k.c << "," << k.r;
  }
  EXPECT_EQ(pixel(frame, 14, 12)[3], 255);  // alpha kept
  // Partly outside the frame: clipped, nothing else touched.
  p.x = 60;
  p.y = -2;
  draw_patch(frame, p);
  EXPECT_EQ(pixel(frame, 63, 1)[0], 200);
}

TEST(VcamCompose, TheOverlaySitsAtTheBottomLeftAndBlendsByItsAlpha) {
  VcamFrame frame = solid(1280, 720, 30, 20, 10);
  Overlay overlay;
  overlay.width = 1200;
  overlay.height = 200;
  for (uint32_t i = 0; i < 1200 * 200; ++i)
    overlay.rgba.insert(overlay.rgba.end(), {200, 100, 50, 128});
  overlay.rgba[3] = 0;  // its first pixel is transparent
  draw_overlay(frame, overlay);
  // B' = (50 x 128 + 10 x 127 + 127) / 255, and likewise for G and R.
  const uint8_t blended[3] = {30, 60, 115};
  for (auto [x, y] :
       std::initializer_list<std::pair<uint32_t, uint32_t>>{{25, 496}, {1223, 695}, {600, 600}}) {
    EXPECT_EQ(std::vector<uint8_t>(pixel(frame, x, y), pixel(frame, x, y) + 4),
              (std::vector<uint8_t>{blended[0], blended[1], blended[2], 255}))
        << x << "," << y;
  }
  for (auto [x, y] : std::initializer_list<std::pair<uint32_t, uint32_t>>{
           {24, 496}, {23, 600}, {1224, 600}, {600, 495}, {600, 696}}) {
    EXPECT_EQ(pixel(frame, x, y)[0], 10) << x << "," << y;
  }
  // A frame narrower than 24 + w: nothing beyond its right edge.
  VcamFrame narrow = solid(100, 300, 30, 20, 10);
  draw_overlay(narrow, overlay);
  EXPECT_EQ(pixel(narrow, 99, 76)[0], blended[0]);
}

TEST(VcamCompose, ThePreviewIsSmallMirroredRgbaAndRefreshedAtMostEvery90Ms) {
  Composer c;
  VcamFrame frame = solid(1280, 720, 255, 0, 0);
  for (uint32_t y = 0; y < 720; ++y) {
    for (uint32_t x = 640; x < 1280; ++x)
      std::memcpy(&frame.bytes[(y * 1280 + x) * 4], "\xff\x00\x00\xff", 4);
  }
  auto preview = [&] { return c.shared.preview.with([](const auto& p) { return p; }); };
  c.clock->advance(90ms);
  compose_refresh_preview(c.state, c.shared, &frame, c.clock->now());
  std::vector<uint8_t> p = preview();
  ASSERT_EQ(p.size(), 320u * 180 * 4);
  // Mirrored: the right half (blue) is on the left, as R, G, B, A.
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(std::vector<uint8_t>(p.end() - 4, p.end()), (std::vector<uint8_t>{255, 0, 0, 255}));
  c.clock->advance(89ms);
  compose_refresh_preview(c.state, c.shared, nullptr, c.clock->now());
  EXPECT_EQ(preview().size(), 320u * 180 * 4);  // too soon
  c.clock->advance(1ms);
  compose_refresh_preview(c.state, c.shared, nullptr, c.clock->now());
  EXPECT_TRUE(preview().empty());
}

}  // namespace
}  // namespace tolvera
