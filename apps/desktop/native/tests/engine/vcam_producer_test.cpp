// The producer thread's ticks: install state, outputs and their failures, the webcam and its
// failures, the rate and statistics, a consumer in another process, a stalled output; and the
// install command that starts it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/vcam/install.hpp"
#include "engine/vcam/producer.hpp"
#include "platform/dynamic_library.hpp"
#include "platform_fake/fake_camera.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/child_process.hpp"
#include "support/fake_camera_system.hpp"
#include "support/ipc_prefix.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::fake::ManualClock;

constexpr CameraSupport kInstalled{
    .supported = true, .installed = true, .needs_approval = false, .backend = Backend::Mf};

// What a scripted output was handed, on the hand-off thread.
struct OutputLog {
  std::mutex mutex;
  std::condition_variable changed;
  struct Push {
    bool live;
    uint8_t first;   // blue of pixel (0, 0)
    uint8_t inside;  // blue of pixel (640, 600), under an overlay
  };
  std::vector<Push> pushes;
  bool stall = false;
  uint8_t connected = 1;

  size_t wait_for(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return pushes.size() >= count; });
    return pushes.size();
  }
  void release() {
    std::lock_guard lock(mutex);
    stall = false;
    changed.notify_all();
  }
};

class ScriptedOutput final : public VcamOutput {
 public:
  explicit ScriptedOutput(std::shared_ptr<OutputLog> log) : log_(std::move(log)) {}
  bool is_direct_show() const override { return false; }
  std::pair<uint32_t, uint32_t> wanted_size() const override { return {1280, 720}; }
  std::expected<void, std::string> push(const VcamFrame& frame, bool live) override {
    std::unique_lock lock(log_->mutex);
    log_->pushes.push_back({live, frame.bytes.at(0), frame.bytes.at((600 * 1280 + 640) * 4)});
    log_->changed.notify_all();
    log_->changed.wait(lock, [&] { return !log_->stall; });
    return {};
  }
  uint8_t connected() const override { return log_->connected; }

 private:
  std::shared_ptr<OutputLog> log_;
};

std::shared_ptr<const AvatarLoop> solid_loop(uint8_t grey) {
  auto loop = std::make_shared<AvatarLoop>();
  loop->bytes = test::solid_jpeg(64, 36, grey, grey, grey, true);
  loop->frames.emplace_back(0, loop->bytes.size());
  return loop;
}

struct Rig {
  std::shared_ptr<VcamShared> shared = std::make_shared<VcamShared>();
  std::shared_ptr<test::FakeCameraSystem> system = std::make_shared<test::FakeCameraSystem>();
  std::shared_ptr<platform::fake::FakeCameraCapture> webcams =
      std::make_shared<platform::fake::FakeCameraCapture>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<OutputLog> output = std::make_shared<OutputLog>();

  ProducerDeps deps(std::shared_ptr<platform::Clock> with_clock = nullptr, bool scripted = true) {
    ProducerDeps d;
    d.shared = shared;
    d.system = system;
    d.webcams = webcams;
    d.clock = with_clock ? with_clock : clock;
    d.face_clock = [] { return int64_t{0}; };
    d.webcam_timing.first_answer = 30s;
    if (scripted) {
      d.open_output = [log = output](const CameraSupport&) -> OutputOpen {
        return std::make_unique<ScriptedOutput>(log);
      };
    }
    return d;
  }
  void install() {
    std::lock_guard lock(system->mutex);
    system->support = kInstalled;
    system->record = CameraInstall{"/nonexistent", "system", 1, Backend::Mf};
  }
  void prefs(bool enabled, VcamSource source, std::optional<std::string> id = std::nullopt) {
    shared->prefs.with([&](Prefs& p) { p = Prefs{enabled, source, std::move(id)}; });
    shared->generation.fetch_add(1);
  }
  VcamStatus status() { return vcam_status_snapshot(*shared); }
};

TEST(VcamProducer, TheFirstTickReadsAvatarsAndTheInstallAtOnceThenEveryThreeSeconds) {
  Rig rig;
  rig.shared->own_avatar.with([](auto& slot) { slot = solid_loop(9); });
  VcamProducer producer(rig.deps());
  ASSERT_TRUE(producer.step());
  VcamStatus s = rig.status();
  EXPECT_TRUE(s.avatar_ready);
  EXPECT_FALSE(s.bank_ready);
  EXPECT_EQ(s.state, VcamState::NotInstalled);
  EXPECT_EQ(rig.system->support_reads.load(), 1);
  // Idle: 2 ticks a second; the install is read again only after more than 3 s.
  for (int i = 0; i < 6; ++i) producer.step();
  EXPECT_EQ(rig.system->support_reads.load(), 1);
  EXPECT_EQ(rig.clock->sleeps().back(), std::chrono::microseconds(500'000));
  {
    std::lock_guard lock(rig.system->mutex);
    rig.system->support.needs_approval = true;
  }
  producer.step();
  EXPECT_EQ(rig.system->support_reads.load(), 2);
  EXPECT_EQ(rig.status().state, VcamState::NeedsApproval);
  EXPECT_FALSE(producer.output_open());
  rig.shared->quit = true;
  EXPECT_FALSE(producer.step());
}

TEST(VcamProducer, DisabledPushesThePlaceholderTwiceASecondAndEnabledGoesLiveAtThirty) {
  Rig rig;
  rig.install();
  rig.shared->own_avatar.with([](auto& slot) { slot = solid_loop(200); });
  rig.prefs(false, VcamSource::OwnAvatar);
  VcamProducer producer(rig.deps());
  for (int i = 0; i < 4; ++i) producer.step();
  ASSERT_GE(rig.output->wait_for(1), 1u);
  EXPECT_TRUE(producer.output_open());
  {
    std::lock_guard lock(rig.output->mutex);
    for (const OutputLog::Push& p : rig.output->pushes) {
      EXPECT_FALSE(p.live);
      EXPECT_EQ(p.first, 0x0F);  // the placeholder's background
    }
  }
  VcamStatus s = rig.status();
  EXPECT_EQ(s.state, VcamState::Off);
  EXPECT_EQ(s.fps, 0u);
  EXPECT_EQ(rig.clock->sleeps().back(), std::chrono::microseconds(500'000));

  // An opaque white overlay goes on the pushed frame, never into the preview.
  auto white = std::make_shared<Overlay>();
  white->width = 1200;
  white->height = 200;
  white->rgba.assign(size_t{1200} * 200 * 4, 255);
  rig.shared->overlay.with([&](auto& slot) { slot = white; });
  rig.prefs(true, VcamSource::OwnAvatar);
  for (int i = 0; i < 40; ++i) producer.step();
  EXPECT_TRUE(producer.live());
  EXPECT_EQ(rig.clock->sleeps().back(), std::chrono::microseconds(33'333));
  s = rig.status();
  EXPECT_EQ(s.state, VcamState::Live);
  EXPECT_EQ(s.fps, 30u);
  EXPECT_FALSE(s.error.has_value());
  std::unique_lock lock(rig.output->mutex);
  rig.output->changed.wait_for(lock, 30s, [&] { return rig.output->pushes.back().live; });
  EXPECT_NEAR(rig.output->pushes.back().first, 200, 2);
  EXPECT_EQ(rig.output->pushes.back().inside, 255);
  std::vector<uint8_t> preview = rig.shared->preview.with([](const auto& p) { return p; });
  ASSERT_EQ(preview.size(), 320u * 180 * 4);
  EXPECT_NEAR(preview[(150 * 320 + 160) * 4], 200, 2);
}

TEST(VcamProducer, WebcamErrorTextsMapToStatesAndCodes) {
  struct Case {
    const char* text;
    bool privacy_denied;
    VcamState state;
    const char* code;
    const char* support;
  } cases[] = {
      {"timeout", false, VcamState::Error, "inUse", "V-VC09"},
      {"TIMEOUT", false, VcamState::Error, "failed", "V-VC04"},
      {"timeout after 8 s", false, VcamState::Error, "failed", "V-VC04"},
      {"noCamera", false, VcamState::NoCamera, "noCamera", "V-VC08"},
      {"noCamera", true, VcamState::Privacy, "privacy", "V-VC05"},
      {"access is denied", false, VcamState::Privacy, "privacy", "V-VC05"},
      {"hr 0x80070005", false, VcamState::Privacy, "privacy", "V-VC05"},
      {"E_ACCESSDENIED", false, VcamState::Privacy, "privacy", "V-VC05"},
      {"MF error c00d3704", false, VcamState::Error, "inUse", "V-VC09"},
      {"0xC00D3EA3", false, VcamState::Error, "inUse", "V-VC09"},
      {"c00d36b3", false, VcamState::Error, "inUse", "V-VC09"},
      {"device in use", false, VcamState::Error, "inUse", "V-VC09"},
      {"it is being used", false, VcamState::Error, "inUse", "V-VC09"},
      {"Device or resource busy", false, VcamState::Error, "failed", "V-VC04"},
      // Only a..z are upper-cased: the dotless i stays and does not match.
      {"acc\xc4\xb1ss is denied", false, VcamState::Error, "failed", "V-VC04"},
  };
  for (const Case& c : cases) {
    WebcamFailure f = map_webcam_error(c.text, c.privacy_denied);
    EXPECT_EQ(f.state, c.state) << c.text;
    EXPECT_EQ(f.error.code, c.code) << c.text;
    EXPECT_EQ(f.error.support, c.support) << c.text;
  }
}

TEST(VcamProducer, AWebcamThatFailsToOpenIsShownAndRetriedAfterFiveSeconds) {
  Rig rig;
  rig.install();
  rig.webcams->set_opener([](const platform::CameraId&, const platform::CameraFormatRequest&) {
    return std::expected<std::unique_ptr<platform::CameraDevice>, std::string>(
        std::unexpected(std::string("timeout")));
  });
  rig.prefs(true, VcamSource::Camera, "3");
  VcamProducer producer(rig.deps());
  producer.step();
  size_t tries = rig.webcams->opened().size();
  EXPECT_EQ(tries, 4u);  // every format request once
  VcamStatus s = rig.status();
  EXPECT_EQ(s.state, VcamState::Error);
  EXPECT_EQ(s.error, (VcamError{"inUse", "V-VC09"}));
  for (int i = 0; i < 150; ++i) producer.step();  // 5 s
  EXPECT_EQ(rig.webcams->opened().size(), tries);
  producer.step();
  EXPECT_EQ(rig.webcams->opened().size(), 2 * tries);
  EXPECT_EQ(rig.status().state, VcamState::Error);  // retries keep the error's state
  // Another id is tried at once.
  rig.prefs(true, VcamSource::Camera, "4");
  producer.step();
  EXPECT_EQ(rig.webcams->opened().size(), 3 * tries);
}

// An error belongs to the state it was raised in: the webcam's "noCamera" does not outlive
// the camera's own device, while an install's failure stays with the state it was shown in.
TEST(VcamProducer, AnErrorGoesWithTheStateItWasRaisedIn) {
  Rig rig;
  rig.install();
  rig.prefs(true, VcamSource::Camera);
  VcamProducer producer(rig.deps());
  producer.step();
  EXPECT_EQ(rig.status().state, VcamState::NoCamera);
  EXPECT_EQ(rig.status().error, (VcamError{"noCamera", "V-VC08"}));
  {
    std::lock_guard lock(rig.system->mutex);
    rig.system->support.installed = false;
    rig.system->record.reset();
  }
  rig.shared->reopen_output = true;  // the output closed: the device went away
  producer.step();
  EXPECT_EQ(rig.status().state, VcamState::NotInstalled);
  EXPECT_EQ(rig.status().error, std::nullopt);

  vcam_update_status(*rig.shared, [](VcamStatus& s) { s.error = VcamError{"failed", "V-VC03"}; });
  const int reads = rig.system->support_reads.load();
  for (int i = 0; i < 8; ++i) producer.step();  // the install is read again
  EXPECT_GT(rig.system->support_reads.load(), reads);
  EXPECT_EQ(rig.status().state, VcamState::NotInstalled);
  EXPECT_EQ(rig.status().error, (VcamError{"failed", "V-VC03"}));
}

TEST(VcamProducer, ASilentWebcamIsJudgedAfterSixSeconds) {
  for (bool privacy : {false, true}) {
    Rig rig;
    rig.install();
    rig.system->privacy_denied = privacy;
    rig.webcams->set_opener([](const platform::CameraId&, const platform::CameraFormatRequest&) {
      // Frames arrive but none can be decoded: no picture ever.
      auto read = []() -> std::expected<platform::CameraFrame, std::string> {
        std::this_thread::sleep_for(5ms);
        return platform::CameraFrame{"XXXX", 4, 4, std::vector<uint8_t>(64)};
      };
      return std::expected<std::unique_ptr<platform::CameraDevice>, std::string>(
          std::make_unique<platform::fake::FakeCameraDevice>(
              platform::CameraFormat{"XXXX", 4, 4, 30}, read));
    });
    rig.prefs(true, VcamSource::Camera);
    rig.webcams->set_devices(std::vector<platform::CameraInfo>{{0, "USB Cam"}});
    test::LogCapture logs;
    VcamProducer producer(rig.deps());
    producer.step();
    EXPECT_EQ(rig.status().state, VcamState::Starting);
    for (int i = 0; i < 180; ++i) producer.step();  // 6 s
    EXPECT_EQ(rig.status().state, VcamState::Starting);
    EXPECT_FALSE(logs.contains("no image"));
    producer.step();
    VcamStatus s = rig.status();
    EXPECT_TRUE(logs.contains("[vcam] webcam: no image after 6.0")) << privacy;
    EXPECT_TRUE(logs.contains("(failed false)"));
    if (privacy) {
      EXPECT_EQ(s.state, VcamState::Privacy);
      EXPECT_EQ(s.error, (VcamError{"privacy", "V-VC05"}));
    } else {
      EXPECT_EQ(s.state, VcamState::Error);
      EXPECT_EQ(s.error, (VcamError{"inUse", "V-VC09"}));
    }
  }
}

// The DirectShow library's path inside an install folder, linked to a built library.
struct DsInstall {
  std::filesystem::path dir;
  explicit DsInstall(const std::string& library) {
    dir = std::filesystem::temp_directory_path() /
          ("vcam_producer_test." + std::to_string(platform::process_id()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "x64");
    if (!library.empty()) std::filesystem::create_symlink(library, dir / "x64" / kDsCamLibraryFile);
  }
  ~DsInstall() { std::filesystem::remove_all(dir); }
  CameraInstall record() const { return {dir.string(), "system", 1, Backend::Dshow}; }
};

TEST(VcamProducer, OutputFailuresGiveTheirStatesAndCodes) {
  auto clock = std::make_shared<ManualClock>();
  CameraSupport dshow = kInstalled;
  dshow.backend = Backend::Dshow;
  test::FakeCameraSystem system;
  auto failure = [&](const CameraSupport& support) {
    OutputOpen opened = open_vcam_output(system, support, clock);
    EXPECT_FALSE(opened.has_value());
    return opened ? OutputFailure{} : opened.error();
  };
  OutputFailure f = failure(dshow);
  EXPECT_EQ(f.text, "missing");
  EXPECT_EQ(f.error, (VcamError{"missing", "V-VC01"}));
  {
    DsInstall empty("");
    system.record = empty.record();
    f = failure(dshow);
    EXPECT_EQ(f.text, "LoadLibrary " + (empty.dir / "x64" / kDsCamLibraryFile).string());
    EXPECT_EQ(f.state, VcamState::Error);
    EXPECT_EQ(f.error, (VcamError{"failed", "V-VC04"}));
  }
  {
    DsInstall wrong(TOLVERA_NO_EXPORTS_LIBRARY);
    system.record = wrong.record();
    f = failure(dshow);
    EXPECT_EQ(f.text, "dscam exports");
    EXPECT_EQ(f.error, (VcamError{"failed", "V-VC04"}));
  }
  CameraSupport v4l2 = kInstalled;
  v4l2.backend = Backend::V4l2;
  f = failure(v4l2);
  EXPECT_EQ(f.error, (VcamError{"failed", "V-VC04"}));
}

TEST(VcamProducer, ABusyDirectShowCameraIsShownUntilAnOpeningSucceeds) {
  DsInstall install(TOLVERA_DSCAM_LIBRARY);
  // This process already holds the library's one camera.
  auto library = platform::load_dynamic_library(TOLVERA_DSCAM_LIBRARY);
  ASSERT_TRUE(library.has_value());
  auto create = reinterpret_cast<void* (*)(int, int, float)>((*library)->symbol("dsCreateCamera"));
  auto destroy = reinterpret_cast<void (*)(void*)>((*library)->symbol("dsDeleteCamera"));
  void* held = create(1280, 720, 30.0f);
  ASSERT_NE(held, nullptr);

  Rig rig;
  {
    std::lock_guard lock(rig.system->mutex);
    rig.system->support = kInstalled;
    rig.system->support.backend = Backend::Dshow;
    rig.system->record = install.record();
  }
  VcamProducer producer(rig.deps(nullptr, false));
  producer.step();
  VcamStatus s = rig.status();
  EXPECT_EQ(s.state, VcamState::Busy);
  EXPECT_EQ(s.error, (VcamError{"busy", "V-VC04"}));
  EXPECT_FALSE(producer.output_open());

  destroy(held);
  for (int i = 0; i < 7; ++i) producer.step();  // past 3 s
  EXPECT_TRUE(producer.output_open());
  s = rig.status();
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.state, VcamState::Busy);  // until a statistics update says off or live
  producer.step();
  producer.step();
  EXPECT_EQ(rig.status().state, VcamState::Off);
}

TEST(VcamProducer, AStalledOutputCostsFramesNotTheTick) {
  Rig rig;
  rig.install();
  rig.shared->own_avatar.with([](auto& slot) { slot = solid_loop(50); });
  rig.prefs(true, VcamSource::OwnAvatar);
  rig.output->stall = true;
  auto real = platform::make_system_clock();
  {
    VcamProducer producer(rig.deps(real));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(producer.step());
    auto spent = std::chrono::steady_clock::now() - start;
    // 30 ticks at 33 ms are 1 s; a tick waiting on the output would never end.
    EXPECT_LT(spent, 10s);
    EXPECT_GE(spent, 900ms);
    EXPECT_EQ(rig.output->wait_for(1), 1u);
    EXPECT_GE(producer.frames_dropped(), 25u);
    rig.output->release();
  }
}

TEST(VcamProducer, AConsumerProcessGetsThirtyFramesASecond) {
  Rig rig;
  rig.install();
  rig.shared->own_avatar.with([](auto& slot) { slot = solid_loop(90); });
  rig.prefs(true, VcamSource::OwnAvatar);
  test::ExecOptions options;
  options.timeout = 120s;
  test::ChildResult consumer;
  std::thread reader([&] {
    consumer = test::run_program(TOLVERA_RING_READER, {"6", "640", "360", "NV12"}, options);
  });
  // The consumer makes the Global ring; the producer's ring output finds it.
  RingMapping watch;
  for (int i = 0; i < 600 && watch.kind != RingKind::Global; ++i) {
    std::this_thread::sleep_for(10ms);
    watch = ring_open(false);
  }
  ASSERT_EQ(watch.kind, RingKind::Global);
  std::thread thread([&] {
    VcamProducer producer(rig.deps(platform::make_system_clock(), false));
    producer.run();
  });
  std::this_thread::sleep_for(1500ms);
  int64_t first = watch.view.i64(ring::kLatest);
  std::this_thread::sleep_for(3s);
  int64_t last = watch.view.i64(ring::kLatest);
  VcamStatus s = rig.status();
  rig.shared->quit = true;
  thread.join();
  reader.join();
  // 90 in 3 s on an idle machine. A starved thread loses ticks, and they are never caught up
  // in a burst: the bound that holds everywhere is the upper one; the lower one only tells the
  // enabled rate (30) from the idle one (2).
  EXPECT_GE(last - first, 30);
  EXPECT_LE(last - first, 95);
  EXPECT_EQ(s.state, VcamState::Live);
  EXPECT_GE(s.fps, 10u);
  EXPECT_LE(s.fps, 31u);
  EXPECT_TRUE(s.in_use);
  EXPECT_EQ(consumer.exit_code, 0) << consumer.out << consumer.err;
}

TEST(VcamInstall, TheOutcomeFollowsTheKindAndTheInstallStatus) {
  CameraSupport none{
      .supported = true, .installed = false, .needs_approval = false, .backend = Backend::V4l2};
  CameraSupport installed = none;
  installed.installed = true;
  CameraSupport approval = none;
  approval.needs_approval = true;
  struct Case {
    uint8_t result;
    CameraSupport support;
    bool enabled;
    VcamState state;
    std::optional<VcamError> error;
  } cases[] = {
      {255, installed, false, VcamState::Off, std::nullopt},
      {255, installed, true, VcamState::Starting, std::nullopt},
      {9, installed, false, VcamState::Off, std::nullopt},
      {255, approval, true, VcamState::NeedsApproval, std::nullopt},
      {4, approval, false, VcamState::Privacy, VcamError{"privacy", "V-VC05"}},
      {1, none, false, VcamState::NotInstalled, VcamError{"denied", "V-VC02"}},
      {1, approval, false, VcamState::NeedsApproval, VcamError{"denied", "V-VC02"}},
      {2, installed, false, VcamState::Error, VcamError{"failed", "V-VC03"}},
      {0, none, false, VcamState::NotInstalled, VcamError{"missing", "V-VC01"}},
      {3, none, false, VcamState::NotInstalled, VcamError{"failed", "V-VC04"}},
      {5, none, false, VcamState::NotInstalled, VcamError{"unsupported", "V-VC06"}},
      {6, none, false, VcamState::NotInstalled, VcamError{"failed", "V-VC07"}},
      {7, none, false, VcamState::NotInstalled, VcamError{"noCamera", "V-VC08"}},
  };
  for (const Case& c : cases) {
    InstallOutcome o = vcam_install_outcome(c.result, c.support, c.enabled);
    EXPECT_EQ(o.state, c.state) << int(c.result);
    EXPECT_EQ(o.error, c.error) << int(c.result);
  }
}

TEST(VcamInstall, StartsAsStartingReopensTheOutputAndStartsTheProducerOnce) {
  Rig rig;
  rig.system->installs_to = kInstalled;
  int starts = 0;
  VcamStatus seen;
  rig.system->on_install = [&] { seen = rig.status(); };
  VcamStatus s = vcam_install(*rig.shared, *rig.system, [&] {
    ++starts;
    ProducerDeps deps = rig.deps();
    rig.shared->quit = true;  // the thread ends at its first tick
    std::optional<NamedThread> thread = vcam_producer_start_once(deps);
    ASSERT_TRUE(thread.has_value());
    EXPECT_FALSE(vcam_producer_start_once(deps).has_value());
    thread->join();  // it saw `quit` at its first tick
  });
  EXPECT_EQ(seen.state, VcamState::Starting);
  EXPECT_EQ(s.state, VcamState::Off);
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_TRUE(rig.shared->reopen_output.load());
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(rig.shared->producer_started.load());

  // An installer that fails while running counts as kind 3; without an install no producer.
  Rig other;
  other.system->install_throws = true;
  s = vcam_install(*other.shared, *other.system, [&] { ++starts; });
  EXPECT_EQ(s.state, VcamState::NotInstalled);
  EXPECT_EQ(s.error, (VcamError{"failed", "V-VC04"}));
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace tolvera
