// The agent view: picture size, resize and JPEG settings, the window choice on a scripted
// desktop, the command's checks, and the capture thread on a clock whose 200 ms ticks the
// test lets through one at a time (virtual time), up to a real translation-server peer.
#include "engine/agent_view.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "engine/event_task.hpp"
#include "engine/record.hpp"
#include "engine/session/session.hpp"
#include "peers/translation_server.hpp"
#include "platform/base64.hpp"
#include "platform/runtime.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_screen.hpp"
#include "platform_fake/fake_services.hpp"
#include "support/resize_reference.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::fake::FakeScreen;
using platform::fake::solid_pixels;

// ---- Pictures ----

struct DecodedJpeg {
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  std::vector<uint8_t> rgb;
  std::vector<uint8_t> bytes;
};

DecodedJpeg decode(const std::string& base64) {
  DecodedJpeg out;
  auto bytes = platform::base64_decode(base64);
  if (!bytes) {
    ADD_FAILURE() << "not base64";
    return out;
  }
  out.bytes.assign(bytes->begin(), bytes->end());
  tjhandle h = tjInitDecompress();
  auto* data = out.bytes.data();
  if (tjDecompressHeader3(h, data, out.bytes.size(), &out.width, &out.height, &out.subsampling,
                          &out.colorspace) == 0) {
    out.rgb.resize(size_t(out.width) * out.height * 3);
    EXPECT_EQ(tjDecompress2(h, data, out.bytes.size(), out.rgb.data(), out.width, 0, out.height,
                            TJPF_RGB, 0),
              0);
  }
  tjDestroy(h);
  return out;
}

// A picture with a left half of one colour and a right half of another.
platform::Pixels halves(uint32_t w, uint32_t h) {
  auto p = solid_pixels(w, h, 0x20, 0x40, 0xC0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = w / 2; x < w; ++x) {
      uint8_t* px = &p.bgrx[(size_t{y} * w + x) * 4];
      px[0] = 0xC0, px[1] = 0x80, px[2] = 0x10;
    }
  return p;
}

TEST(AgentViewPicture, SizesAndJpegSettings) {
  struct Case {
    uint32_t w, h, want_w, want_h;
  };
  for (const Case& c : std::vector<Case>{{1920, 1080, 640, 360},
                                         {1366, 768, 640, 360},
                                         {500, 300, 500, 300},
                                         {641, 3, 640, 2},
                                         {2, 1, 2, 2},
                                         {1000, 1001, 640, 640}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    EXPECT_EQ(snapshot_size(c.w, c.h), (SnapshotSize{c.want_w, c.want_h}));
    auto image = encode_snapshot(halves(c.w, c.h), SnapshotSource::Window);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.want_w);
    EXPECT_EQ(image->height, c.want_h);
    const DecodedJpeg d = decode(image->base64);
    EXPECT_EQ(d.width, int(c.want_w));
    EXPECT_EQ(d.height, int(c.want_h));
    EXPECT_EQ(d.subsampling, TJSAMP_444);
    EXPECT_EQ(d.colorspace, TJCS_YCbCr);  // three components
    // JFIF APP0 right after SOI: units 0, density 1:1.
    ASSERT_GT(d.bytes.size(), 20u);
    EXPECT_EQ(std::string(d.bytes.begin() + 6, d.bytes.begin() + 11), std::string("JFIF\0", 5));
    EXPECT_EQ(d.bytes[13], 0);
    EXPECT_EQ((d.bytes[14] << 8) | d.bytes[15], 1);
    EXPECT_EQ((d.bytes[16] << 8) | d.bytes[17], 1);
    // Baseline frame header, not progressive or extended.
    const std::string bytes(d.bytes.begin(), d.bytes.end());
    EXPECT_NE(bytes.find("\xFF\xC0"), std::string::npos);
    EXPECT_EQ(bytes.find("\xFF\xC2"), std::string::npos);
    // Colours survive (red, green, blue order; the resize keeps the halves apart).
    if (c.want_w >= 8 && c.want_h >= 8) {
      const uint8_t* left = &d.rgb[(size_t(d.height / 2) * d.width + 1) * 3];
      const uint8_t* right = &d.rgb[(size_t(d.height / 2) * d.width + d.width - 2) * 3];
      EXPECT_NEAR(left[0], 0xC0, 6);
      EXPECT_NEAR(left[2], 0x20, 6);
      EXPECT_NEAR(right[0], 0x10, 6);
      EXPECT_NEAR(right[2], 0xC0, 6);
    }
  }
}

TEST(AgentViewPicture, ResizeFollowsTheTriangleReference) {
  std::mt19937 rng(7);
  struct Case {
    uint32_t w, h, tw, th;
  };
  for (const Case& c : std::vector<Case>{
           {1920, 1080, 640, 360}, {1366, 768, 640, 360}, {97, 61, 40, 26}, {5, 1, 2, 2}}) {
    SCOPED_TRACE(fmt::format("{}x{} -> {}x{}", c.w, c.h, c.tw, c.th));
    std::vector<uint8_t> rgb(size_t{c.w} * c.h * 3);
    // Smooth gradients with noise: both edges and flat areas.
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x)
        for (int k = 0; k < 3; ++k)
          rgb[(size_t{y} * c.w + x) * 3 + k] =
              static_cast<uint8_t>((x * 255 / c.w + y * 3 + k * 50 + rng() % 40) & 0xFF);
    const auto mine = resize_rgb_triangle(rgb.data(), c.w, c.h, c.tw, c.th);
    const auto ref = test::reference_resize_rgb(rgb.data(), c.w, c.h, c.tw, c.th);
    ASSERT_EQ(mine.size(), ref.size());
    int worst = 0;
    for (size_t i = 0; i < mine.size(); ++i) worst = std::max(worst, std::abs(mine[i] - ref[i]));
    EXPECT_LE(worst, 2);
  }
}

TEST(AgentViewPicture, ShortBufferAndOversizedText) {
  platform::Pixels short_buffer = solid_pixels(100, 100, 1, 2, 3);
  short_buffer.bgrx.resize(100 * 100 * 4 - 1);
  EXPECT_EQ(encode_snapshot(short_buffer, SnapshotSource::Monitor).error(), "buffer curto");

  // Noise does not compress: a 640×640 picture of it passes 400000 base64 characters.
  platform::Pixels noise = solid_pixels(640, 640, 0, 0, 0);
  std::mt19937 rng(3);
  for (auto& b : noise.bgrx) b = static_cast<uint8_t>(rng());
  auto big = encode_snapshot(noise, SnapshotSource::Window);
  ASSERT_FALSE(big);
  int kb = 0;
  ASSERT_EQ(std::sscanf(big.error().c_str(), "print grande demais (%d KB)", &kb), 1) << big.error();
  EXPECT_GE(kb, 400000 * 3 / 4 / 1024 - 1);
}

TEST(AgentViewPicture, SnapshotMessageShape) {
  EXPECT_EQ(agent_snapshot("QUJD").dump(),
            R"({"camera_on":false,"prints":[{"jpeg":"QUJD","kind":"screen"}],)"
            R"("screen_on":true,"type":"snapshot"})");
}

// ---- Window choice ----

WindowCandidate cand(uint64_t id, int32_t w, int32_t h, bool visible = true, bool titled = true,
                     bool iconic = false) {
  return {{10, 10, 10 + w, 10 + h}, {id}, visible, iconic, titled};
}

TEST(AgentViewChoice, LargestShowingWindowWithTiesToTheLast) {
  struct Case {
    const char* name;
    std::vector<WindowCandidate> candidates;
    std::optional<size_t> want;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"largest", {cand(1, 400, 300), cand(2, 800, 600), cand(3, 500, 500)}, 1},
      {"tie goes to the last", {cand(1, 800, 600), cand(2, 600, 800), cand(3, 10, 10)}, 1},
      {"exactly 30000", {cand(1, 200, 150)}, 0},
      {"below 30000", {cand(1, 199, 150)}, std::nullopt},
      {"hidden", {cand(1, 800, 600, false), cand(2, 300, 300)}, 1},
      {"untitled", {cand(1, 800, 600, true, false), cand(2, 300, 300)}, 1},
      {"minimised", {cand(1, 800, 600, true, true, true), cand(2, 300, 300)}, 1},
      {"inverted rectangle", {{{500, 500, 100, 100}, {1}, true, false, true}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_window(c.candidates), c.want) << c.name;
}

class AgentViewCapture : public ::testing::Test {
 protected:
  FakeScreen screen;
  AgentViewCapture() {
    screen.add_monitor({11, {0, 0, 1920, 1080}, true}, solid_pixels(1920, 1080, 9, 9, 9));
    screen.add_monitor({12, {1920, 0, 3200, 1024}, false}, solid_pixels(1280, 1024, 7, 7, 7));
    screen.set_process(100, "/opt/call/bin/CallApp");
    screen.set_process(200, "/usr/bin/editor");
  }
  static FakeScreen::Window window(uint64_t id, uint32_t pid, platform::ScreenRect rect,
                                   std::optional<platform::Pixels> picture, uint64_t monitor = 12) {
    FakeScreen::Window w;
    w.info = {{id}, pid, rect, true, false, false, 5};
    if (picture) w.picture = std::move(*picture);
    w.monitor = monitor;
    return w;
  }
};

TEST_F(AgentViewCapture, CallWindowIsCapturedAndOthersIgnored) {
  screen.set_windows({window(1, 200, {0, 0, 1900, 1000}, halves(1900, 1000)),
                      window(2, 100, {0, 0, 800, 600}, halves(800, 600)),
                      window(3, 100, {0, 0, 300, 200}, halves(300, 200)), window(4, 0, {}, {})});
  auto image = agent_view_capture(screen, "exe:callapp");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->source, SnapshotSource::Window);
  EXPECT_EQ(image->width, 640u);
  EXPECT_EQ(image->height, 480u);
  EXPECT_EQ(screen.captures(), std::vector<std::string>{"window:2"});
  // One path look-up per process, none for a window without one.
  EXPECT_EQ(screen.path_queries(), (std::map<uint32_t, int>{{100, 1}, {200, 1}}));
}

TEST_F(AgentViewCapture, FallsBackToMonitors) {
  test::LogCapture logs;
  struct Case {
    const char* name;
    std::string key;
    std::vector<FakeScreen::Window> windows;
    std::vector<std::string> want;
  };
  auto black = solid_pixels(800, 600, 0, 0, 0);
  auto small_white = solid_pixels(30, 30, 255, 255, 255);  // 3600 bytes: not judged black
  auto untitled = window(6, 100, {0, 0, 900, 700}, {});
  untitled.info.title_length = 0;
  untitled.monitor = 11;
  const std::vector<Case> cases = {
      {"no key: primary", "", {window(2, 100, {0, 0, 800, 600}, halves(800, 600))}, {"monitor:11"}},
      {"black window: its monitor",
       "exe:callapp",
       {window(2, 100, {0, 0, 800, 600}, black)},
       {"window:2", "monitor:12"}},
      {"failed window: its monitor",
       "exe:callapp",
       {window(2, 100, {0, 0, 800, 600}, {})},
       {"window:2", "monitor:12"}},
      {"too small: first titled one's monitor",
       "exe:callapp",
       {untitled, window(5, 100, {0, 0, 30, 30}, small_white)},
       {"monitor:12"}},
      {"no candidate: primary",
       "exe:other",
       {window(2, 100, {0, 0, 800, 600}, {})},
       {"monitor:11"}},
  };
  for (const Case& c : cases) {
    FakeScreen fresh;
    fresh.add_monitor({11, {0, 0, 1920, 1080}, true}, solid_pixels(1920, 1080, 9, 9, 9));
    fresh.add_monitor({12, {1920, 0, 3200, 1024}, false}, solid_pixels(1280, 1024, 7, 7, 7));
    fresh.set_process(100, "C:/Apps/CallApp");
    fresh.set_windows(c.windows);
    auto image = agent_view_capture(fresh, c.key);
    ASSERT_TRUE(image) << c.name << ": " << image.error();
    EXPECT_EQ(image->source, SnapshotSource::Monitor) << c.name;
    EXPECT_EQ(fresh.captures(), c.want) << c.name;
  }
  EXPECT_TRUE(logs.contains("[agent-view] janela: janela em preto; vai do monitor"));
  EXPECT_TRUE(logs.contains("[agent-view] janela: o print falhou; vai do monitor"));

  FakeScreen no_memory;
  no_memory.add_monitor({1, {0, 0, 100, 100}, true}, std::unexpected(platform::ScreenError{
                                                         platform::ScreenErrorKind::NoMemory, ""}));
  EXPECT_EQ(agent_view_capture(no_memory, "").error(), "sem memória para o print");
  FakeScreen no_monitor;
  EXPECT_EQ(agent_view_capture(no_monitor, "").error(), "monitor não encontrado");
}

// ---- The command and the thread ----

// A clock whose sleepers wait until the test lets one 200 ms tick pass for all of them.
class GatedClock final : public platform::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  WallTime wall_now() const override { return WallTime{} + (now() - TimePoint{}); }
  void sleep_for(Duration d) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(d);
    const uint64_t entry = round_;
    ++asleep_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return round_ > entry; });
  }
  // Wakes every sleeper with the clock one tick later, then waits until `sleepers` threads
  // are asleep again.
  bool tick(size_t sleepers = 1) {
    std::unique_lock lock(mutex_);
    now_ += 200ms;
    ++round_;
    asleep_ = 0;
    changed_.notify_all();
    return changed_.wait_for(lock, 20s, [&] { return asleep_ >= sleepers; });
  }
  bool wait_asleep(size_t sleepers) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return asleep_ >= sleepers; });
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{};
  uint64_t round_ = 0;
  size_t asleep_ = 0;
  std::vector<Duration> sleeps_;
};

class AgentViewThread : public ::testing::Test {
 protected:
  AgentViewThread() : application(platform::AppBuilder{}), timers(timer_clock) {
    EngineEnv env;
    env.clock = &clock;
    env.timers = &timers;
    env.spawn = [](std::function<void()>) {};
    env.spawn_blocking = env.spawn;
    env.device_names = [] { return std::pair<std::string, std::string>("Mic", "Phones"); };
    env.clear_face_link = [] {};
    env.clear_ptt_hook = [] {};
    env.tray_refresh = [](bool) {};
    env.call_ducked = [] { return false; };
    record = std::make_shared<EngineRecord>(application.handle(), std::move(env));
    screen->add_monitor({1, {0, 0, 1920, 1080}, true}, halves(1920, 1080));
  }
  ~AgentViewThread() override {
    // Threads hold the clock and the record: let every one of them end first.
    record->agentView->enabled = false;
    for (int i = 0; i < 100 && live_threads() > 0; ++i) {
      clock.tick(0);
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 10000 && live_threads() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(live_threads(), 0);
  }

  // Every capture thread holds one reference to the screen and one to the record.
  long live_threads() const { return std::max(screen.use_count() - 1, record.use_count() - 1); }

  void enter_room() {
    auto [stop_tx, stop_rx] = rt::stop_signal_new();
    auto [tx, rx] = session_control_channel();
    MutexLock lock(record->engineMutex);
    record->run.emplace(std::move(stop_tx));
    record->run->roomControl = std::move(tx);
    room.emplace(std::move(rx));
  }
  std::expected<void, AgentViewError> set(bool enabled, uint32_t every,
                                          std::optional<std::string> key = std::nullopt) {
    return set_agent_view(record, screen, SetAgentViewArgs{enabled, every, std::move(key)});
  }
  // The snapshots queued for the room session so far.
  std::vector<json> take_snapshots() {
    std::vector<json> out;
    while (auto m = room->try_recv())
      out.push_back(*std::get<SessionControl::Json>(m->value).value);
    return out;
  }
  std::string call_key() {
    MutexLock lock(record->agentView->callKeyMutex);
    return record->agentView->callKey;
  }
  std::pair<uint32_t, uint32_t> sent_failed() {
    MutexLock lock(record->agentView->sourceMutex);
    return {record->agentView->sent, record->agentView->failed};
  }

  platform::fake::FakeApplication application;
  platform::fake::ManualClock timer_clock;
  platform::fake::ManualTimers timers;
  GatedClock clock;
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::shared_ptr<EngineRecord> record;
  std::optional<SessionControlReceiver> room;
};

TEST_F(AgentViewThread, CommandChecksIntervalRoomAndKey) {
  test::LogCapture logs;
  EXPECT_EQ(set(true, 20).error().kind, AgentViewErrorKind::NotInSala);
  EXPECT_EQ(set(true, 20).error().text, "not_in_sala");
  for (uint32_t every : {0u, 30u, 300u, 1000u}) {
    EXPECT_EQ(set(false, every).error().text, "invalid_interval") << every;
  }
  enter_room();
  EXPECT_EQ(set(true, 30).error().kind, AgentViewErrorKind::InvalidInterval);
  EXPECT_FALSE(record->agentView->enabled);
  for (uint32_t every : {5u, 10u, 20u, 40u, 60u, 90u, 120u, 500u, 900u})
    EXPECT_TRUE(set(false, every)) << every;

  ASSERT_TRUE(set(false, 20, "exe:call.exe"));
  EXPECT_EQ(call_key(), "exe:call.exe");
  ASSERT_TRUE(set(false, 20, std::string(301, 'k')));
  ASSERT_TRUE(set(false, 20, "   "));
  ASSERT_TRUE(set(false, 20, std::nullopt));
  EXPECT_EQ(call_key(), "exe:call.exe");
  std::string spaced(300, 'k');
  spaced[0] = ' ';
  ASSERT_TRUE(set(false, 20, spaced));  // 300 bytes, kept untrimmed
  EXPECT_EQ(call_key(), spaced);

  ASSERT_TRUE(set(true, 40));
  EXPECT_TRUE(logs.contains("[agent-view] ligado: a cada 40 s"));
  EXPECT_EQ(record->agentView->generation, 1u);
  ASSERT_TRUE(clock.wait_asleep(1));
  // Again while on: the interval changes, no second thread.
  ASSERT_TRUE(set(true, 5));
  EXPECT_EQ(record->agentView->everyS, 5u);
  EXPECT_EQ(record->agentView->generation, 1u);
  EXPECT_EQ(live_threads(), 1);
  ASSERT_TRUE(set(false, 5));
  EXPECT_TRUE(logs.contains("[agent-view] desligado"));
  EXPECT_FALSE(application.handle().events_named("vq://state").empty());
}

TEST_F(AgentViewThread, FirstSnapshotAfterOneTickThenEveryInterval) {
  enter_room();
  ASSERT_TRUE(set(true, 5));
  ASSERT_TRUE(clock.wait_asleep(1));
  EXPECT_EQ(clock.sleeps(), std::vector<platform::Clock::Duration>{200ms});
  ASSERT_TRUE(clock.tick());
  auto first = take_snapshots();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["type"], "snapshot");
  const DecodedJpeg d = decode(first[0]["prints"][0]["jpeg"]);
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 360);
  EXPECT_EQ(sent_failed(), std::make_pair(1u, 0u));
  {
    MutexLock lock(record->agentView->sourceMutex);
    EXPECT_EQ(record->agentView->source, 1);
  }
  // The next one 5 s (25 ticks) after the first.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(clock.tick());
  EXPECT_TRUE(take_snapshots().empty());
  ASSERT_TRUE(clock.tick());
  EXPECT_EQ(take_snapshots().size(), 1u);
  // A requested snapshot goes at the next tick.
  record->agentView->snapshotRequested = true;
  ASSERT_TRUE(clock.tick());
  EXPECT_EQ(take_snapshots().size(), 1u);
}

TEST_F(AgentViewThread, FailureAndSuccessLogCadence) {
  test::LogCapture logs;
  screen = std::make_shared<FakeScreen>();  // no monitor: every capture fails
  enter_room();
  ASSERT_TRUE(set(true, 900));
  ASSERT_TRUE(clock.wait_asleep(1));
  for (int i = 0; i < 41; ++i) {
    record->agentView->snapshotRequested = true;
    ASSERT_TRUE(clock.tick());
  }
  std::vector<int> logged;
  for (const auto& r : logs.records()) {
    int n = 0;
    if (std::sscanf(r.message.c_str(), "[agent-view] sem print (%d): monitor não encontrado", &n) ==
        1) {
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.target, "tolvera_translate_lib::agent_view");
      logged.push_back(n);
    }
  }
  EXPECT_EQ(logged, (std::vector<int>{1, 2, 3, 20, 40}));
  EXPECT_EQ(sent_failed(), std::make_pair(0u, 41u));

  screen->add_monitor({1, {0, 0, 800, 600}, true}, halves(800, 600));
  for (int i = 0; i < 21; ++i) {
    record->agentView->snapshotRequested = true;
    ASSERT_TRUE(clock.tick());
  }
  EXPECT_EQ(sent_failed(), std::make_pair(21u, 0u));
  std::vector<int> prints;
  for (const auto& r : logs.records()) {
    int n = 0;
    if (std::sscanf(r.message.c_str(), "[agent-view] print #%d 640x480 de Monitor (", &n) == 1)
      prints.push_back(n);
  }
  EXPECT_EQ(prints, (std::vector<int>{1, 10, 20}));
  EXPECT_TRUE(logs.contains(", a cada 900 s"));
  EXPECT_EQ(take_snapshots().size(), 21u);
}

TEST_F(AgentViewThread, OffAndOnWithinOneTickLeavesOneThreadServing) {
  enter_room();
  ASSERT_TRUE(set(true, 900));
  ASSERT_TRUE(clock.wait_asleep(1));
  ASSERT_TRUE(clock.tick());
  ASSERT_EQ(take_snapshots().size(), 1u);

  // Off and on again before the running thread wakes: it still holds the capture.
  ASSERT_TRUE(set(false, 900));
  ASSERT_TRUE(set(true, 900));
  EXPECT_EQ(record->agentView->generation, 2u);
  ASSERT_TRUE(clock.wait_asleep(2));
  EXPECT_EQ(live_threads(), 2);

  // At the next tick the old thread sees the newer generation and goes; the new one takes
  // over within two more ticks and sends its first picture.
  clock.tick(1);
  for (int i = 0; i < 10000 && live_threads() > 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(live_threads(), 1);
  std::vector<json> sent = take_snapshots();
  for (int i = 0; i < 2 && sent.empty(); ++i) {
    ASSERT_TRUE(clock.tick());
    sent = take_snapshots();
  }
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(live_threads(), 1);
  EXPECT_TRUE(record->agentView->running);
  EXPECT_EQ(sent_failed(), std::make_pair(1u, 0u));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(clock.tick());
  EXPECT_EQ(live_threads(), 1);
}

TEST_F(AgentViewThread, EndsWithTheRoomOrWhenTheAgentLeaves) {
  test::LogCapture logs;
  enter_room();
  ASSERT_TRUE(set(true, 20));
  ASSERT_TRUE(clock.wait_asleep(1));
  // A roster without vision switches the view off; the thread ends at its next tick.
  engine_event_handle(application.handle(), nullptr, *record,
                      EngineEvent{EngineEvent::ServerEvent{
                          "room", std::make_shared<json>(json{{"type", "roster"}})}});
  EXPECT_FALSE(record->agentView->enabled);
  EXPECT_TRUE(logs.contains("[agent-view] o agente que via saiu: desligado"));
  clock.tick(0);
  for (int i = 0; i < 10000 && live_threads() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(live_threads(), 0);
  EXPECT_FALSE(record->agentView->running);

  // The room session's queue closing ends it quietly too.
  ASSERT_TRUE(set(true, 20));
  ASSERT_TRUE(clock.wait_asleep(1));
  room.reset();
  clock.tick(0);
  for (int i = 0; i < 10000 && live_threads() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(live_threads(), 0);
  EXPECT_EQ(sent_failed().first, 0u);
}

// The first picture reaches a real translation server through the room session.
TEST_F(AgentViewThread, FirstSnapshotReachesTheTranslationServer) {
  platform::fake::ManualClock session_clock;
  auto session_timers = std::make_shared<platform::fake::ManualTimers>(session_clock);
  platform::Runtime runtime{session_timers, 2};
  test::TranslationServer server;

  auto [stop_tx, stop_rx] = rt::stop_signal_new();
  auto [frame_tx, frame_rx] = rt::bounded_channel<Frame>(500);
  auto [event_tx, event_rx] = engine_event_channel();
  auto [control_tx, control_rx] = session_control_channel();
  auto io = std::make_shared<SessionIo>(SessionIo{
      std::move(frame_rx), playback_queue_new(), std::move(event_tx), std::move(stop_rx), nullptr,
      nullptr, std::move(control_rx), nullptr, nullptr, false, nullptr, nullptr});
  auto task = session_task_spawn(
      runtime, session_clock,
      SessionConfig{server.url(), json{{"type", "hello"}, {"mode", "room"}}, "room", nullptr}, io);
  auto conn = server.wait_connection(0);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_hello());
  {
    auto [run_stop, run_stop_rx] = rt::stop_signal_new();
    (void)run_stop_rx;
    MutexLock lock(record->engineMutex);
    record->run.emplace(std::move(run_stop));
    record->run->roomControl = control_tx;
  }

  ASSERT_TRUE(set(true, 20));
  ASSERT_TRUE(clock.wait_asleep(1));
  ASSERT_TRUE(clock.tick());
  std::optional<std::string> text;
  for (;;) {
    text = conn->next_text();
    if (!text || *text != R"({"type":"stats"})") break;
  }
  ASSERT_TRUE(text);
  const json message = json::parse(*text);
  EXPECT_EQ(message["type"], "snapshot");
  EXPECT_EQ(message["camera_on"], false);
  EXPECT_EQ(message["screen_on"], true);
  ASSERT_EQ(message["prints"].size(), 1u);
  EXPECT_EQ(message["prints"][0]["kind"], "screen");
  EXPECT_EQ(decode(message["prints"][0]["jpeg"]).width, 640);

  ASSERT_TRUE(set(false, 20));
  {
    MutexLock lock(record->engineMutex);
    record->run.reset();
  }
  stop_tx.raise();
  conn->drop();
  EXPECT_EQ(task.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace tolvera
