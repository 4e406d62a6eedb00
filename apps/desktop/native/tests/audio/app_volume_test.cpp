#include "audio/app_volume.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/kv_store.hpp"
#include "platform/linux/backends.hpp"
#include "platform/processes.hpp"
#include "platform/services.hpp"
#include "platform_fake/fake_services.hpp"
#include "support/child_process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeAudioSessions;
using platform::fake::FakeSessionVolume;

// What duck_worker_start installs, without starting the worker.
void install_request(DuckState& state, AppKey key, DuckSourcePtr source) {
  {
    MutexLock lock(state.targetMutex);
    state.target = std::move(key);
  }
  MutexLock lock(state.sourceMutex);
  state.source = std::move(source);
}

// Calls `first_set` just before the first level is set.
class WatchingVolume final : public platform::SessionVolume {
 public:
  WatchingVolume(std::shared_ptr<FakeSessionVolume> inner, std::function<void()> first_set)
      : inner_(std::move(inner)), first_set_(std::move(first_set)) {}
  std::expected<float, platform::SessionsError> master_volume() const override {
    return inner_->master_volume();
  }
  std::expected<void, platform::SessionsError> set_master_volume(float level) override {
    if (first_set_) std::exchange(first_set_, {})();
    return inner_->set_master_volume(level);
  }

 private:
  std::shared_ptr<FakeSessionVolume> inner_;
  std::function<void()> first_set_;
};

class Ducking : public ::testing::Test {
 protected:
  Ducking()
      : services_(dir_.path()),
        state_(std::make_shared<DuckState>(services_.audio_sessions(), services_.clock(),
                                           services_.services().store())) {
    start_ = services_.clock().now();
  }

  std::shared_ptr<FakeSessionVolume> session(uint32_t pid, std::string path, float level) {
    auto volume = std::make_shared<FakeSessionVolume>(level, &services_.clock());
    services_.audio_sessions().render.push_back(
        FakeAudioSessions::session(pid, std::move(path), "Speakers", true, volume));
    return volume;
  }
  void install(AppKey key, DuckSource source) {
    install_request(*state_, std::move(key), std::make_shared<const DuckSource>(std::move(source)));
  }
  platform::Clock::Duration since_start() { return services_.clock().now() - start_; }
  std::optional<nlohmann::json> stored() {
    return services_.services().store().open("settings.json").value()->get("duckRestore");
  }
  void write_settings(const std::string& text) {
    test::write_text(dir_.path() / "config" / "settings.json", text);
  }

  test::TempDir dir_;
  platform::fake::FakeServices services_;
  DuckStatePtr state_;
  platform::Clock::TimePoint start_;
};

TEST(DuckRamp, DownAndUpRates) {
  EXPECT_FLOAT_EQ(duck_ramp(1.0f, 0.0f, 30.0f), 0.9f);
  EXPECT_FLOAT_EQ(duck_ramp(0.3f, 0.25f, 30.0f), 0.25f);
  EXPECT_FLOAT_EQ(duck_ramp(0.25f, 1.0f, 30.0f), 0.3f);
  EXPECT_FLOAT_EQ(duck_ramp(0.98f, 1.0f, 30.0f), 1.0f);
}

// Three sessions lowered to a quarter and given back exactly, the restore record living
// exactly while they are lowered.
TEST_F(Ducking, LowersAlongTheRampAndGivesBackExactly) {
  auto a = session(10, "/usr/bin/zoom", 1.0f);
  auto b = session(11, "/usr/bin/zoom", 0.8f);
  auto c = session(12, "/usr/bin/zoom", 0.5f);
  session(13, "/usr/bin/other", 0.7f);
  std::optional<std::optional<nlohmann::json>> record_at_first_change;
  auto& first = services_.audio_sessions().render.front();
  first.volume = std::make_shared<WatchingVolume>(a, [&] { record_at_first_change = stored(); });
  install("exe:zoom", [&]() -> DuckRequest {
    return since_start() < 1s ? DuckRequest::active(0.25f) : DuckRequest::none();
  });
  duck_loop(*state_);

  ASSERT_TRUE(record_at_first_change && *record_at_first_change);
  EXPECT_EQ(**record_at_first_change, nlohmann::json::parse(R"([{"key":"exe:zoom","level":1.0}])"));
  auto reached = [](const FakeSessionVolume& v, float level) {
    for (const auto& ch : v.changes()) {
      if (ch.level == level) return std::optional(ch.at);
    }
    return std::optional<platform::Clock::TimePoint>();
  };
  const auto down = reached(*a, 0.25f);
  ASSERT_TRUE(down);
  EXPECT_GE(*down - start_, 200ms);
  EXPECT_LE(*down - start_, 270ms);
  EXPECT_TRUE(reached(*b, 0.2f));
  EXPECT_TRUE(reached(*c, 0.125f));
  // Back up over about 450 ms after the release at 1 s, to exactly the originals.
  EXPECT_EQ(a->level(), 1.0f);
  EXPECT_EQ(b->level(), 0.8f);
  EXPECT_EQ(c->level(), 0.5f);
  const auto up_done = a->changes().back().at - start_;
  EXPECT_GE(up_done, 1s + 420ms);
  EXPECT_LE(up_done, 1s + 520ms);
  EXPECT_FALSE(stored());
  EXPECT_FALSE(state_->ducked.load());
  EXPECT_EQ(state_->factor.load(), 1.0f);
}

TEST_F(Ducking, OneToOneAtLevelZeroKeepsOnePercent) {
  auto a = session(10, "/usr/bin/zoom", 0.6f);
  auto target = [&] {
    return since_start() < 1s ? DuckRequest::active(0.0f) : DuckRequest::none();
  };
  install_request(*state_, "exe:zoom", one_to_one_source(target));
  duck_loop(*state_);
  float lowest = 1.0f;
  for (float level : a->history()) lowest = std::min(lowest, level);
  EXPECT_FLOAT_EQ(lowest, 0.006f);
  EXPECT_EQ(a->level(), 0.6f);
}

TEST_F(Ducking, EveryWayOutGivesTheVolumeBack) {
  struct Case {
    const char* name;
    std::function<void(DuckState&)> at_half_second;
  };
  const Case cases[] = {
      {"stop flag", [](DuckState& s) { s.stop.store(true); }},
      {"source fails", [](DuckState&) { throw std::runtime_error("source failed"); }},
  };
  for (const auto& c : cases) {
    services_.audio_sessions().render.clear();
    start_ = services_.clock().now();
    auto a = session(10, "/usr/bin/zoom", 0.9f);
    state_->stop.store(false);
    install("exe:zoom", [&] {
      if (since_start() >= 500ms) c.at_half_second(*state_);
      return DuckRequest::active(0.5f);
    });
    try {
      duck_loop(*state_);
    } catch (const std::runtime_error&) {
    }
    const auto history = a->history();
    ASSERT_FALSE(history.empty()) << c.name;
    EXPECT_LT(*std::min_element(history.begin(), history.end()), 0.9f) << c.name;
    EXPECT_EQ(a->level(), 0.9f) << c.name;
    EXPECT_FALSE(stored()) << c.name;
  }
}

// The sound server stops answering just before the call gets its volume back and answers again
// at `recovers` (never: the program ends at 4 s). The record lives until the volume is really
// back; what the run could not give back, the next start does.
TEST_F(Ducking, AVolumeThatCannotBeGivenBackKeepsItsRecord) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> recovers;
  };
  const Case cases[] = {{"server comes back", 3s}, {"program ends first", std::nullopt}};
  const auto original = nlohmann::json::parse(R"([{"key":"exe:zoom","level":0.75}])");
  for (const auto& c : cases) {
    services_.audio_sessions().render.clear();
    start_ = services_.clock().now();
    state_->stop.store(false);
    auto a = session(10, "/usr/bin/zoom", 0.75f);
    std::optional<nlohmann::json> record_while_failing;
    struct ProgramEnds {};
    test::LogCapture logs;
    install("exe:zoom", [&] {
      const auto t = since_start();
      a->set_failing(t >= 900ms && (!c.recovers || t < *c.recovers));
      if (t >= 2500ms && !record_while_failing) record_while_failing = stored();
      if (!c.recovers && t >= 4s) {
        duck_stop_and_wait(*state_);
        throw ProgramEnds{};
      }
      return t < 1s ? DuckRequest::active(0.5f) : DuckRequest::none();
    });
    try {
      duck_loop(*state_);
    } catch (const ProgramEnds&) {
    }
    EXPECT_EQ(record_while_failing, original) << c.name;
    size_t warnings = 0;
    for (const auto& r : logs.records())
      warnings += r.message.contains("não foi possível devolver o volume da videochamada");
    EXPECT_EQ(warnings, 1u) << c.name;
    if (c.recovers) {
      EXPECT_EQ(a->level(), 0.75f) << c.name;
      EXPECT_LT(a->changes().back().at - start_, *c.recovers + 1100ms) << c.name;
      EXPECT_FALSE(stored()) << c.name;
      EXPECT_TRUE(logs.contains("devolvido depois de nova tentativa")) << c.name;
      EXPECT_FALSE(state_->owed.load()) << c.name;
    } else {
      EXPECT_LT(a->level(), 0.75f) << c.name;
      EXPECT_EQ(stored(), original) << c.name;
      EXPECT_TRUE(logs.contains("será devolvido no próximo início")) << c.name;
      a->set_failing(false);
      duck_restore_thread(services_.services().store(), services_.audio_sessions());
      EXPECT_EQ(a->level(), 0.75f) << c.name;
      EXPECT_FALSE(stored()) << c.name;
    }
  }
}

// A lowered session that ends before it is given back cannot take its volume now: the pass
// ends and the record stays for the next start.
TEST_F(Ducking, ASessionGoneBeforeTheGiveBackLeavesTheRecord) {
  auto a = session(10, "/usr/bin/zoom", 0.5f);
  install("exe:zoom", [&] {
    if (since_start() >= 900ms && !services_.audio_sessions().render.empty()) {
      a->set_failing(true);
      services_.audio_sessions().render.clear();
    }
    return since_start() < 1s ? DuckRequest::active(0.5f) : DuckRequest::none();
  });
  test::LogCapture logs;
  duck_loop(*state_);
  EXPECT_EQ(stored(), nlohmann::json::parse(R"([{"key":"exe:zoom","level":0.5}])"));
  EXPECT_TRUE(logs.contains("fechou antes de receber o volume de volta"));
  EXPECT_LT(since_start(), 3s);
}

TEST_F(Ducking, SessionAppearingWhileLoweredIsLoweredButNotRecorded) {
  auto a = session(10, "/usr/bin/zoom", 1.0f);
  std::shared_ptr<FakeSessionVolume> late;
  install("exe:zoom", [&] {
    if (!late && since_start() >= 600ms) late = session(11, "/usr/bin/zoom", 0.4f);
    return since_start() < 3s ? DuckRequest::active(0.5f) : DuckRequest::none();
  });
  duck_loop(*state_);
  ASSERT_TRUE(late);
  ASSERT_FALSE(late->history().empty());
  EXPECT_FLOAT_EQ(late->history().front(), 0.2f);
  EXPECT_LE(late->changes().front().at - start_, 600ms + 1100ms);
  EXPECT_EQ(late->level(), 0.4f);
  EXPECT_EQ(a->level(), 1.0f);
}

TEST_F(Ducking, WorkerThreadEndsAndClearsItsFlags) {
  auto a = session(10, "/usr/bin/zoom", 1.0f);
  duck_worker_start(state_, "exe:zoom",
                    std::make_shared<const DuckSource>([] { return DuckRequest::none(); }));
  for (int i = 0; i < 500 && state_->running.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(state_->running.load());
  EXPECT_EQ(state_->generation.load(), 1u);
  EXPECT_TRUE(a->history().empty());
}

TEST_F(Ducking, RestoreAtStart) {
  struct Case {
    const char* name;
    std::string record;
    float volume;
    float after;
    bool removed;
    bool logged;
    bool failing;  // the sound server does not answer
  };
  const Case cases[] = {
      {"lowered", R"([{"key":"exe:x","level":0.8}])", 0.2f, 0.8f, true, true, false},
      {"within 0.01", R"([{"key":"exe:x","level":0.8}])", 0.795f, 0.795f, true, true, false},
      {"array form", R"([["exe:x",0.8]])", 0.2f, 0.8f, true, true, false},
      {"first of two", R"([{"key":"exe:x","level":0.6},{"key":"exe:x","level":0.9}])", 0.2f, 0.6f,
       true, true, false},
      {"repeated key", R"([{"key":"exe:x","level":0.8,"level":0.7}])", 0.2f, 0.2f, false, false,
       false},
      {"only out of range", R"([{"key":"exe:x","level":1.5}])", 0.2f, 0.2f, false, false, false},
      {"not a list", R"({"key":"exe:x","level":0.8})", 0.2f, 0.2f, false, false, false},
      {"wrong type", R"([{"key":"exe:x","level":"0.8"}])", 0.2f, 0.2f, false, false, false},
      {"not answering", R"([{"key":"exe:x","level":0.8}])", 0.2f, 0.2f, false, false, true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    platform::fake::FakeServices services(dir.path());
    test::write_text(dir.path() / "config" / "settings.json",
                     R"({"settings":{"a":1},"duckRestore":)" + c.record + "}");
    auto volume = std::make_shared<FakeSessionVolume>(c.volume);
    services.audio_sessions().render.push_back(
        FakeAudioSessions::session(5, "/usr/bin/x", "Speakers", false, volume));
    test::LogCapture logs;
    volume->set_failing(c.failing);
    duck_restore_thread(services.services().store(), services.audio_sessions());
    volume->set_failing(false);
    EXPECT_FLOAT_EQ(volume->level(), c.after) << c.name;
    auto store = services.services().store().open("settings.json").value();
    EXPECT_EQ(!store->get("duckRestore").has_value(), c.removed) << c.name;
    EXPECT_TRUE(store->get("settings").has_value()) << c.name;
    EXPECT_EQ(logs.contains("devolvido após uma saída inesperada"), c.logged) << c.name;
  }
}

TEST_F(Ducking, RestoreCountsEntriesNotSessions) {
  write_settings(R"({"duckRestore":[{"key":"exe:x","level":0.8},{"key":"exe:y","level":0.5}]})");
  test::LogCapture logs;
  duck_restore_thread(services_.services().store(), services_.audio_sessions());
  EXPECT_TRUE(logs.contains("(2 programa(s))"));
}

// The configuration folder cannot be written (a file stands where it should be): the call is
// lowered all the same, the user is warned once, and the record is saved as soon as the folder
// can take it again.
TEST_F(Ducking, AnUnwritableRecordWarnsOnceAndIsTriedAgain) {
  const auto folder = dir_.path() / "config";
  test::write_text(folder, "not a folder");
  auto a = session(10, "/usr/bin/zoom", 0.5f);
  std::optional<nlohmann::json> record_after_repair;
  bool repaired = false;
  install("exe:zoom", [&]() -> DuckRequest {
    if (!repaired && since_start() > 2500ms) {
      std::filesystem::remove(folder);
      std::filesystem::create_directories(folder);
      repaired = true;
    }
    if (repaired && !record_after_repair && since_start() > 4s) record_after_repair = stored();
    return since_start() < 5s ? DuckRequest::active(0.25f) : DuckRequest::none();
  });
  test::LogCapture logs;
  duck_loop(*state_);

  float lowest = 1.0f;
  for (const auto& ch : a->changes()) lowest = std::min(lowest, ch.level);
  EXPECT_FLOAT_EQ(lowest, 0.125f);
  EXPECT_EQ(a->level(), 0.5f);
  size_t warnings = 0;
  for (const auto& r : logs.records())
    warnings += r.message.contains("não foi possível gravar o volume original");
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(logs.contains("volume original da videochamada gravado de novo"));
  ASSERT_TRUE(record_after_repair);
  EXPECT_EQ(*record_after_repair, nlohmann::json::parse(R"([{"key":"exe:zoom","level":0.5}])"));
  EXPECT_FALSE(stored());
}

// The store file cannot be replaced (no byte can be written: a full disk to this process):
// the volume is given back and the start says that the record stays.
TEST_F(Ducking, ARestoreThatCannotRemoveTheRecordSaysSo) {
  write_settings(R"({"duckRestore":[{"key":"exe:x","level":0.8}]})");
  auto volume = session(5, "/usr/bin/x", 0.2f);
  test::LogCapture logs;
  {
    test::FileSizeLimit full(0);
    duck_restore_thread(services_.services().store(), services_.audio_sessions());
  }
  EXPECT_FLOAT_EQ(volume->level(), 0.8f);
  EXPECT_TRUE(logs.contains("não foi possível apagar o volume guardado da videochamada"));
  EXPECT_TRUE(logs.contains("(1 programa(s))"));
  EXPECT_TRUE(test::read_text(dir_.path() / "config" / "settings.json").contains("duckRestore"));
}

// A real player's stream on a private sound server, lowered to a quarter and given back.
TEST(DuckingPulse, PlayerStreamDropsToAQuarterAndComesBack) {
  test::PulseDaemon daemon;
  if (!daemon.running()) GTEST_SKIP() << "no private sound server: " << daemon.error();
  test::TempDir dir;
  platform::fake::FakeServices services(dir.path());
  auto sessions = platform::make_pulse_audio_sessions({.server = daemon.server()});
  const int play = test::start_program(
      "/usr/bin/paplay", {"--server=" + daemon.server(), "--raw", "--rate=48000", "/dev/zero"});
  ASSERT_GT(play, 0);
  auto player_volume = [&]() -> std::optional<float> {
    for (const auto& s : enumerate_audio_sessions(*sessions)) {
      if (s.pid == static_cast<uint32_t>(play) && s.volume) {
        if (auto v = s.volume->master_volume()) return *v;
      }
    }
    return std::nullopt;
  };
  for (int i = 0; i < 200 && !player_volume(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(player_volume());

  auto system_clock = platform::make_system_clock();
  auto& clock = *system_clock;
  auto state = std::make_shared<DuckState>(*sessions, clock, services.services().store());
  const auto start = clock.now();
  std::optional<float> lowered;
  install_request(*state, "exe:pacat", std::make_shared<const DuckSource>([&] {
    const auto t = clock.now() - start;
    // Well past the 225 ms ramp, however slow the machine.
    if (t >= 1500ms && !lowered) lowered = player_volume();
    return lowered ? DuckRequest::none() : DuckRequest::active(0.25f);
  }));
  duck_loop(*state);
  const auto after = player_volume();
  test::stop_program(play, SIGTERM);
  ASSERT_TRUE(lowered && after);
  EXPECT_NEAR(*lowered, 0.25f, 0.01f);
  EXPECT_NEAR(*after, 1.0f, 0.01f);
}

// ---- One-to-one controller ----

class OneToOne : public Ducking {
 protected:
  OneToOneLink link() {
    return OneToOneLink{.generation = [this] { return generation_; },
                        .gains = [this] { return running_ ? gains_ : nullptr; },
                        .target = [] { return DuckRequest::active(0.0f); },
                        .inAppPlayback = [this] { return inAppPlayback_; },
                        .otherSpeaking = [this] { return otherSpeaking_; },
                        .recentHold = [] { return false; },
                        .originalLevel = [this] { return level_; },
                        .callAppPid = callAppPid_,
                        .onSpeaker = onSpeaker_};
  }
  OneToOneController controller() {
    return OneToOneController(link(), 7,
                              OneToOneEnv{.duck = state_,
                                          .clock = services_.clock(),
                                          .processes = services_.processes(),
                                          .detect =
                                              [this] {
                                                ++detections_;
                                                return detection_;
                                              },
                                          .startWorker =
                                              [this](AppKey key, DuckSourcePtr source) {
                                                started_.push_back(key);
                                                source_ = std::move(source);
                                              }});
  }

  uint64_t generation_ = 7;
  bool running_ = true;
  bool inAppPlayback_ = false;
  bool otherSpeaking_ = false;
  float level_ = 0.25f;
  OutputGainsPtr gains_ = output_gains_new(true, 1.0f, 1.0f);
  std::shared_ptr<std::atomic<uint32_t>> callAppPid_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<uint8_t>> onSpeaker_ = std::make_shared<std::atomic<uint8_t>>(0);
  CallDetection detection_;
  int detections_ = 0;
  std::vector<AppKey> started_;
  DuckSourcePtr source_;
  test::LogCapture logs_;
};

TEST_F(OneToOne, InAppGainsFollowTheOtherPersonAlongTheRamps) {
  auto c = controller();
  inAppPlayback_ = true;
  otherSpeaking_ = true;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(c.tick());
  EXPECT_GT(gains_->left.load(), 0.25f);
  ASSERT_TRUE(c.tick());  // 240 ms: 1 - 240/300 is below 0.25
  EXPECT_FLOAT_EQ(gains_->left.load(), 0.25f);
  EXPECT_FLOAT_EQ(gains_->right.load(), 0.25f);
  otherSpeaking_ = false;
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(c.tick());
  EXPECT_LT(gains_->left.load(), 1.0f);
  ASSERT_TRUE(c.tick());  // 450 ms: 0.25 + 450/600 = 1
  EXPECT_FLOAT_EQ(gains_->left.load(), 1.0f);
}

TEST_F(OneToOne, EndsWithItsRunWithoutTouchingVolumes) {
  auto c = controller();
  ASSERT_TRUE(c.tick());
  generation_ = 8;
  EXPECT_FALSE(c.tick());
  generation_ = 7;
  running_ = false;
  EXPECT_FALSE(c.tick());
  EXPECT_TRUE(started_.empty());
}

TEST_F(OneToOne, DetectsEveryThreeSecondsAndLogsMissesEveryThirty) {
  auto c = controller();
  detection_.sessionApps = {"firefox", "mpv"};
  callAppPid_->store(55);                                // no such process
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(c.tick());  // 30 s
  EXPECT_EQ(detections_, 10);
  EXPECT_EQ(callAppPid_->load(), 0u);
  size_t misses = 0;
  for (const auto& r : logs_.records())
    misses += r.message == "[duck] videochamada não encontrada (sessões ativas: firefox, mpv)";
  EXPECT_EQ(misses, 1u);
  detection_.sessionApps.clear();
  ASSERT_TRUE(c.tick());  // 30 s after the first line
  EXPECT_TRUE(logs_.contains("[duck] videochamada não encontrada (sessões ativas: nenhuma)"));
}

TEST_F(OneToOne, AFoundCallStartsTheWorkerOnceWhileItRuns) {
  auto c = controller();
  level_ = 0.0f;
  detection_.app = CallApp{.key = "exe:zoom", .pid = 9, .playing = true, .onSpeaker = true};
  ASSERT_TRUE(c.tick());
  EXPECT_EQ(started_, std::vector<AppKey>{"exe:zoom"});
  EXPECT_TRUE(state_->oneToOne.load());
  EXPECT_EQ(onSpeaker_->load(), 2u);
  EXPECT_TRUE(logs_.contains("[duck] chamada 1->1: a videochamada toca no Tolvera Speaker"));
  EXPECT_TRUE(
      logs_.contains("[duck] chamada 1->1: videochamada encontrada; original a 0 % "
                     "durante a tradução da outra pessoa"));
  // The source never asks for silence.
  ASSERT_TRUE(source_);
  EXPECT_FLOAT_EQ((*source_)().level, 0.01f);

  state_->running = true;
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(c.tick());
  EXPECT_EQ(started_.size(), 1u);
  state_->running = false;
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(c.tick());
  EXPECT_EQ(started_.size(), 2u);
  size_t found = 0;
  for (const auto& r : logs_.records()) found += r.message.find("encontrada") != std::string::npos;
  EXPECT_EQ(found, 1u);

  // In-app playback or full original level: nothing is lowered.
  started_.clear();
  level_ = 1.0f;
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(c.tick());
  EXPECT_TRUE(started_.empty());
}

}  // namespace
}  // namespace tolvera
