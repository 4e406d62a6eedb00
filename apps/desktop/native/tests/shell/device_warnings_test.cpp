// The device-setup warnings and the virtual microphone's status, over a scripted sound system;
// the pause a microphone test puts on a running translation.
#include "shell/device_warnings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/player.hpp"
#include "engine/record.hpp"
#include "platform_fake/fake_audio.hpp"
#include "support/shell_app.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::AudioDirection;
using Warnings = std::vector<std::string>;

class DeviceWarnings : public ::testing::Test {
 protected:
  platform::fake::FakeAudioHost& audio() { return app_.fake().audio(); }
  void endpoint(AudioDirection direction, std::string id, std::string name) {
    audio().add_endpoint(direction, {.id = std::move(id), .name = std::move(name)});
  }
  void full_setup() {
    endpoint(AudioDirection::Input, "mic", "Built-in Microphone");
    endpoint(AudioDirection::Input, "cable-out", "CABLE Output (VB-Audio Virtual Cable)");
    endpoint(AudioDirection::Output, "spk", "Headphones");
    endpoint(AudioDirection::Output, "cable-in", "CABLE Input (VB-Audio Virtual Cable)");
    audio().set_default(AudioDirection::Input, "mic");
    audio().set_default(AudioDirection::Output, "spk");
  }
  Warnings check(const Settings& settings) {
    return check_devices_blocking(audio_devices(app_), settings);
  }
  Warnings check() { return check(defaults_); }
  std::string error_of(AudioDirection direction) {
    auto pick = follow_default_device(audio_devices(app_), direction, true);
    return pick ? std::string() : pick.error();
  }

  test::TempDir dir_;
  test::ShellApp app_{dir_.path()};
  const Settings defaults_;
};

TEST_F(DeviceWarnings, AWorkingSetupHasNone) {
  full_setup();
  EXPECT_EQ(check(), Warnings{});
}

TEST_F(DeviceWarnings, TheCableAsDefaultMicIsPassedOverForTheRealOne) {
  full_setup();
  audio().set_default(AudioDirection::Input, "cable-out");
  EXPECT_EQ(check(), Warnings{});
}

TEST_F(DeviceWarnings, NoMicrophoneAtAllGivesItsErrorAndTheOtherChecksStillRun) {
  endpoint(AudioDirection::Output, "spk", "Headphones");
  audio().set_default(AudioDirection::Output, "spk");
  std::string mic_error = error_of(AudioDirection::Input);
  ASSERT_FALSE(mic_error.empty());
  auto warnings = check();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "warn.mic\x1F" + mic_error);
  EXPECT_TRUE(warnings[1].starts_with("warn.cable\x1F")) << warnings[1];
  EXPECT_GT(warnings[1].size(), std::string("warn.cable\x1F").size());
}

TEST_F(DeviceWarnings, OnlyVirtualDevicesAreNamed) {
  endpoint(AudioDirection::Input, "cable-out", "CABLE Output (VB-Audio Virtual Cable)");
  endpoint(AudioDirection::Output, "cable-in", "CABLE Input (VB-Audio Virtual Cable)");
  audio().set_default(AudioDirection::Input, "cable-out");
  audio().set_default(AudioDirection::Output, "cable-in");
  EXPECT_EQ(check(), (Warnings{"warn.micIsCable\x1F"
                               "CABLE Output (VB-Audio Virtual Cable)",
                               "warn.phonesIsCable\x1F"
                               "CABLE Input (VB-Audio Virtual Cable)"}));
}

TEST_F(DeviceWarnings, PushToTalkWithoutKeysIsTheLastWarning) {
  full_setup();
  struct Case {
    const char* activation;
    std::vector<std::string> keys;
    Warnings want;
  };
  const Case cases[] = {
      {"ptt", {}, {"warn.pttNoKeys\x1F"}},
      {"PTT", {}, {}},
      {"ptt", {"F8"}, {}},
      {"always", {}, {}},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.activation = c.activation;
    settings.pttKeys = c.keys;
    EXPECT_EQ(check(settings), c.want) << c.activation;
  }
}

// The microphone is ready with both ends of a cable, or with the own driver; the label is the
// cable's capture end as a calling program lists it, and before there is one the name the
// install gives it here (never the other system's cable).
TEST_F(DeviceWarnings, TheVirtualMicrophoneStatusNamesTheCable) {
  struct Case {
    const char* what;
    std::vector<std::pair<AudioDirection, std::string>> devices;
    bool driver;
    bool ready;
    const char* label;
  };
  const auto in = AudioDirection::Input;
  const auto out = AudioDirection::Output;
  const Case cases[] = {
      {"nothing", {}, false, false, "Tolvera Microfone"},
      {"the vendor's cable",
       {{out, "CABLE Input (VB-Audio Virtual Cable)"},
        {in, "CABLE Output (VB-Audio Virtual Cable)"}},
       false,
       true,
       "CABLE Output"},
      {"only the playback end", {{out, "Tolvera Phone"}}, false, false, "Tolvera Microfone"},
      {"only the capture end", {{in, "Tolvera Microfone"}}, false, false, "Tolvera Microfone"},
      {"the product's cable, a mixer first",
       {{in, "Cable Mixer"}, {out, "Tolvera Phone"}, {in, "Tolvera Microfone"}},
       false,
       true,
       "Tolvera Microfone"},
      {"the own driver", {}, true, true, "Tolvera Microphone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> ids;
    for (const auto& [direction, name] : c.devices) {
      ids.push_back(fmt::format("d{}", ids.size()));
      endpoint(direction, ids.back(), name);
    }
    DriverStatus driver;
    driver.installed = driver.compatible = c.driver;
    const std::string text = virtual_audio_status_blocking(audio_devices(app_), driver);
    auto status = nlohmann::json::parse(text);
    EXPECT_EQ(status["micReady"], c.ready);
    EXPECT_EQ(status["micLabel"], c.label);
    EXPECT_EQ(status["driver"], c.driver);
    EXPECT_EQ(status["platform"], "linux");
    EXPECT_EQ(status["driverInfo"]["installed"], c.driver);
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"driver", "driverInfo", "micLabel", "micReady",
                                              "platform"}));
    for (const auto& id : ids) audio().remove_endpoint(id);
  }
}

class PauseGuard : public DeviceWarnings {
 protected:
  std::shared_ptr<EngineRecord> record() { return app_.state<EngSlot>().get(app_); }
  // A bare run with something waiting to play, as a translation in full flow has.
  void store_run() {
    auto [stop, ignored] = rt::stop_signal_new();
    Engine run(std::move(stop));
    const int16_t pending[480] = {};
    playback_queue_append(*run.outQueue, pending);
    auto r = record();
    MutexLock lock(r->engineMutex);
    r->run.emplace(std::move(run));
  }
  // Microphone held, call held, cable playing, samples waiting.
  std::tuple<bool, bool, bool, size_t> run_state() {
    auto r = record();
    MutexLock lock(r->engineMutex);
    const Engine& run = *r->run;
    return {run.micFlags->held.load(), run.callFlags->held.load(), run.cableGains->enabled.load(),
            playback_queue_len_now(*run.outQueue)};
  }
  void TearDown() override {
    std::optional<Engine> run;
    auto r = record();
    MutexLock lock(r->engineMutex);
    run.swap(r->run);
  }
};

TEST_F(PauseGuard, HoldsARunningTranslationForItsLifetimeOnly) {
  store_run();
  test::LogCapture log;
  {
    TranslationPauseGuard guard(app_);
    EXPECT_TRUE(guard.paused());
    // Both captures held and nothing more played: the queued speech is dropped, not delayed.
    EXPECT_EQ(run_state(), std::make_tuple(true, true, false, size_t{0}));
    EXPECT_TRUE(log.contains("[mictest] tradução em pausa durante o teste"));
  }
  EXPECT_EQ(run_state(), std::make_tuple(false, false, true, size_t{0}));
  EXPECT_TRUE(log.contains("[mictest] tradução de volta"));
}

TEST_F(PauseGuard, DoesNothingWhenNothingRunsNorResumesARunStartedMeanwhile) {
  test::LogCapture log;
  {
    TranslationPauseGuard guard(app_);
    EXPECT_FALSE(guard.paused());
    // A translation started during the test is not the guard's to resume.
    store_run();
    auto r = record();
    engine_set_hold(*r, true, true);
  }
  EXPECT_EQ(std::get<0>(run_state()), true);
  EXPECT_FALSE(log.contains("[mictest]"));
}

}  // namespace
}  // namespace tolvera
