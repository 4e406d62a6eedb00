#include "engine/supervisor/audio_supervisor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "audio/virtual_cable.hpp"
#include "platform/linux/backends.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/manual_clock.hpp"
#include "platform_fake/processes.hpp"
#include "support/fake_processing.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::AudioDirection;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioHost;
using platform::fake::FakeEndpointSpec;

constexpr const char* kCableName = "CABLE Input (VB-Audio Virtual Cable)";

// What the supervisor sent on the event channel, in order.
struct Sent {
  std::vector<std::string> logs;
  std::vector<std::optional<std::string>> alerts;
  std::vector<std::string> reopened;
  size_t states = 0;

  size_t count(std::string_view line) const {
    return static_cast<size_t>(std::count(logs.begin(), logs.end(), line));
  }
  size_t containing(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : logs) n += l.find(part) != std::string::npos;
    return n;
  }
};

class FakeCall final : public CallCapture {
 public:
  FakeCall(CallCaptureKind kind, std::shared_ptr<std::atomic<bool>> ended)
      : kind_(kind), ended_(std::move(ended)) {}
  CallCaptureKind kind() const override { return kind_; }
  bool ended() const override { return ended_->load(); }

 private:
  CallCaptureKind kind_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// Opens whatever is asked for and records the requests.
class FakeCallOpener final : public CallCaptureOpener {
 public:
  std::expected<OpenedCallCapture, std::string> open(const CallCaptureRequest& request) override {
    requests.push_back(request);
    if (error) return std::unexpected(*error);
    const auto kind = request.source.starts_with("process:") ? CallCaptureKind::Process
                      : request.source.empty()               ? CallCaptureKind::OutputLoopback
                                                             : CallCaptureKind::Input;
    ended = std::make_shared<std::atomic<bool>>(false);
    return OpenedCallCapture{std::make_unique<FakeCall>(kind, ended),
                             request.source.empty() ? "saída dos fones" : request.source,
                             request.source, request.cancelOwnVoice};
  }
  std::vector<CallCaptureRequest> requests;
  std::optional<std::string> error;
  std::shared_ptr<std::atomic<bool>> ended;
};

// The manual clock, with `during` run once inside the next sleep: the world changes while
// the supervisor waits.
class ChangingClock final : public platform::Clock {
 public:
  explicit ChangingClock(platform::fake::ManualClock& inner) : inner_(inner) {}
  TimePoint now() const override { return inner_.now(); }
  WallTime wall_now() const override { return inner_.wall_now(); }
  void sleep_for(Duration duration) override {
    inner_.sleep_for(duration);
    if (during) std::exchange(during, {})();
  }
  std::function<void()> during;

 private:
  platform::fake::ManualClock& inner_;
};

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() {
    add(AudioDirection::Input, {.id = "a", .name = "A"});
    add(AudioDirection::Input, {.id = "b", .name = "B"});
    add(AudioDirection::Output, {.id = "spk", .name = "Speakers"});
    add(AudioDirection::Output, {.id = "cable", .name = kCableName});
    add(AudioDirection::Output, {.id = "hs", .name = "Headset"});
    host_->set_default(AudioDirection::Input, "a");
    host_->set_default(AudioDirection::Output, "spk");
    processes_.set_build_number(0);
  }

  void add(AudioDirection direction, FakeEndpointSpec spec) {
    spec.config = StreamConfig{
        48000, direction == AudioDirection::Input ? uint16_t{1} : uint16_t{2}, SampleFormat::I16};
    host_->add_endpoint(direction, std::move(spec));
  }

  AudioThreadCtx ctx(bool mic = true) {
    AudioThreadCtx c(channel_.first);
    c.settings.cableDevice = "";
    if (mic) {
      auto [tx, rx] = frame_channel_new();
      frames_ = std::move(rx);
      c.micHandle = CaptureHandle{std::move(tx), flags_, meters_, nullptr, {}};
    }
    c.outQueue = playback_queue_new();
    c.outGains = output_gains_new(true, 1.0f, 1.0f);
    c.phones.inQueue = playback_queue_new();
    c.phones.echoRef = echo_ref_ring_new();
    c.status = status_;
    c.callAppPid = callAppPid_;
    c.inAppPlayback = inApp_;
    c.callSwitches = switches_;
    return c;
  }

  SupervisorEnv env(platform::Clock* clock = nullptr) {
    return SupervisorEnv{
        .audio = {*host_, memory_},
        .clock = clock ? *clock : static_cast<platform::Clock&>(clock_),
        .processes = processes_,
        .callOpener = opener_,
        .processing = test::recording_processing(plog_),
        .probe = [this](const platform::AudioDevicePtr& d) -> std::expected<float, std::string> {
          probed_.push_back(*d->name());
          clock_.advance(probeTakes_);
          auto it = levels_.find(*d->name());
          if (it == levels_.end()) return std::unexpected(std::string("mudo"));
          return it->second;
        },
        .remakeCable = {}};
  }

  std::unique_ptr<AudioWiring> started(AudioThreadCtx c) {
    auto w = std::make_unique<AudioWiring>(std::move(c), env());
    auto r = w->start();
    EXPECT_TRUE(r) << r.error();
    return w;
  }

  Sent drain() {
    Sent s;
    while (auto e = channel_.second.try_recv()) {
      std::visit(
          [&](auto& v) {
            using E = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<E, EngineEvent::Log>) s.logs.push_back(v.line);
            if constexpr (std::is_same_v<E, EngineEvent::Alert>) s.alerts.push_back(v.text);
            if constexpr (std::is_same_v<E, EngineEvent::MicReopened>)
              s.reopened.push_back(v.device);
            if constexpr (std::is_same_v<E, EngineEvent::StateChanged>) ++s.states;
          },
          e->value);
    }
    return s;
  }

  // One pass after the microphone delivered `total` more samples, `loud` of them not zero.
  void pass(AudioWiring& w, uint64_t total, uint64_t loud) {
    meters_->totalSamples += total;
    meters_->nonSilentSamples += loud;
    clock_.advance(kSupervisorPass);
    w.pass();
  }

  size_t builds(std::string_view endpoint) const {
    size_t n = 0;
    for (const auto& c : host_->calls())
      n += c.starts_with("build_") &&
           c.find(std::string(" ") + std::string(endpoint) + " ") != std::string::npos;
    return n;
  }

  std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
  DeviceMemory memory_;
  platform::fake::ManualClock clock_;
  platform::fake::FakeProcesses processes_;
  std::shared_ptr<FakeCallOpener> opener_ = std::make_shared<FakeCallOpener>();
  std::shared_ptr<test::ProcessingLog> plog_ = std::make_shared<test::ProcessingLog>();
  CaptureFlagsPtr flags_ = capture_flags_new(false, false, 0);
  CaptureMetersPtr meters_ = capture_meters_new();
  FrameReceiver frames_;
  RunDiagnosticsPtr status_ = std::make_shared<RunDiagnostics>();
  std::shared_ptr<std::atomic<uint32_t>> callAppPid_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> inApp_ = std::make_shared<std::atomic<bool>>(false);
  CallSwitchesPtr switches_ = std::make_shared<CallSwitches>();
  std::map<std::string, float> levels_;
  std::vector<std::string> probed_;
  platform::Clock::Duration probeTakes_{};
  std::pair<EngineEventSender, EngineEventReceiver> channel_ = engine_event_channel();
};

// ---- Start ----

TEST_F(Supervisor, WithoutACableTheStartFailsAndLeavesNothingOpenOrPublished) {
  host_->remove_endpoint("cable");
  std::optional<SupervisorReply> reply;
  auto [control, control_rx] = rt::stop_signal_new();
  // A failed start returns at once, without waiting on the control channel.
  audio_supervisor(ctx(), env(), control_rx, [&](SupervisorReply r) { reply = std::move(r); });
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().rfind("cabo virtual: ", 0), 0u) << reply->error();
  EXPECT_EQ(host_->live_streams(), 0u);
  EXPECT_EQ(drain().states, 0u);
  EXPECT_TRUE(status_->wiring.get().empty());
}

TEST_F(Supervisor, HeadphonesFailingAtStartWarnOnceAndTheRunStarts) {
  host_->update_endpoint({.id = "spk", .name = "Speakers", .build_error = "ocupado"});
  host_->remove_endpoint("hs");
  auto w = started(ctx());
  const std::string e = "fones \"Speakers\": não foi possível abrir a saída: ocupado";
  auto s = drain();
  ASSERT_EQ(s.containing("fones \"Speakers\""), 2u) << ::testing::PrintToString(s.logs);
  EXPECT_EQ(s.count(e + "; tentando de novo"), 1u);
  EXPECT_EQ(s.count("fones indisponíveis, tentando de novo: " + e), 1u);
  EXPECT_EQ(status_->warnings.get(),
            std::vector<std::string>{"os fones não abriram (" + e +
                                     "); a voz da reunião não toca até eles voltarem"});
  EXPECT_EQ(clock_.sleeps(), std::vector<platform::Clock::Duration>{400ms});
  EXPECT_TRUE(w->mic_open());
  EXPECT_TRUE(w->cable_open());
  EXPECT_FALSE(w->phones_open());

  // The same failure at the following passes is tried again in silence.
  for (int i = 0; i < 3; ++i) pass(*w, 960, 960);
  EXPECT_EQ(drain().containing("ocupado"), 0u);
  EXPECT_EQ(builds("spk"), 8u);  // two attempts per opening
}

TEST_F(Supervisor, HeadphonesOpenAtTheSecondAttemptAndTheFailureIsToldOnce) {
  const StreamConfig config{48000, 2, SampleFormat::I16};
  host_->update_endpoint(
      {.id = "spk", .name = "Speakers", .config = config, .build_error = "ocupado"});
  ChangingClock clock(clock_);
  clock.during = [&] {
    host_->update_endpoint({.id = "spk", .name = "Speakers", .config = config});
  };
  AudioWiring w(ctx(), env(&clock));
  ASSERT_TRUE(w.start());
  EXPECT_TRUE(w.phones_open());
  EXPECT_EQ(w.phones_name(), "Speakers");
  auto s = drain();
  EXPECT_EQ(s.containing("fones"), 2u) << ::testing::PrintToString(s.logs);
  EXPECT_EQ(
      s.count("fones \"Speakers\": não foi possível abrir a saída: ocupado; tentando de novo"), 1u);
  EXPECT_EQ(s.count("fones abertos na segunda tentativa: \"Speakers\""), 1u);
  EXPECT_TRUE(status_->warnings.get().empty());
  EXPECT_EQ(clock_.sleeps(), std::vector<platform::Clock::Duration>{400ms});

  // Open since the start: the passes leave the headphones alone.
  for (int i = 0; i < 3; ++i) w.pass();
  EXPECT_EQ(drain().containing("fones"), 0u);
  EXPECT_EQ(builds("spk"), 2u);
}

TEST_F(Supervisor, HeadphonesFallBackToTheNextRealOutputWithAWarning) {
  host_->update_endpoint({.id = "spk", .name = "Speakers", .build_error = "ocupado"});
  auto w = started(ctx());
  EXPECT_EQ(w->phones_name(), "Headset");
  const std::string e = "fones \"Speakers\": não foi possível abrir a saída: ocupado";
  auto s = drain();
  EXPECT_EQ(s.count(e + "; a voz da reunião toca em \"Headset\" até os fones voltarem"), 1u);
  EXPECT_EQ(status_->warnings.get(),
            std::vector<std::string>{
                "os fones \"Speakers\" não abriram; a voz da reunião está tocando em \"Headset\""});
}

TEST_F(Supervisor, WithoutAMicrophoneHandleOnlyTheHeadphonesOpen) {
  auto w = started(ctx(false));
  EXPECT_FALSE(w->mic_open());
  EXPECT_FALSE(w->cable_open());
  EXPECT_TRUE(w->phones_open());
  EXPECT_EQ(w->open_mic().error(), "sem microfone");
}

TEST_F(Supervisor, OptionalCallCaptureFailureOnlyTurnsTheDetectorOff) {
  opener_->error = "sem captura da chamada";
  for (bool optional : {true, false}) {
    auto c = ctx();
    c.callHandle = CaptureHandle{};
    c.callCaptureOptional = optional;
    AudioWiring w(std::move(c), env());
    auto r = w.start();
    EXPECT_EQ(r.has_value(), optional);
    if (optional)
      EXPECT_EQ(drain().count("detector de fala da videochamada desligado: sem captura da chamada"),
                1u);
    else
      EXPECT_EQ(r.error(), "sem captura da chamada");
  }
}

// The status reads the wiring with its keys, the system's defaults and the microphone's issue.
TEST_F(Supervisor, TheWiringReportReachesTheStatus) {
  auto w = started(ctx());
  const auto wiring = status_->wiring.get();
  ASSERT_EQ(wiring.size(), 3u) << ::testing::PrintToString(wiring);
  EXPECT_TRUE(
      wiring[0].starts_with("wire.mic\x1f"
                            "A (48000 Hz, 1 ch, "))
      << wiring[0];
  EXPECT_TRUE(wiring[0].ends_with("\x1fwire.followsDefault")) << wiring[0];
  EXPECT_TRUE(wiring[1].starts_with(std::string("wire.cable\x1f") + kCableName)) << wiring[1];
  EXPECT_TRUE(wiring[2].starts_with("wire.phones\x1fSpeakers (48000 Hz, 2 ch, ")) << wiring[2];
  EXPECT_EQ(status_->defaultInput.get(), "A");
  EXPECT_EQ(status_->defaultOutput.get(), "Speakers");
  EXPECT_EQ(status_->micInUse.get(), "A");
  EXPECT_FALSE(status_->micIssue.get());

  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> kind;
    std::string device;
    uint64_t samples = 960;  // per pass
  };
  const Case cases[] = {
      {"silent", [&] { meters_->silent = true; }, "silent", "A"},
      {"heard again", [&] { meters_->silent = false; }, std::nullopt, ""},
      {"no input left",
       [&] {
         host_->remove_endpoint("a");
         host_->remove_endpoint("b");
       },
       "unavailable", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // A microphone that stopped sending is reopened at the third pass.
    for (int i = 0; i < 10 && status_->micIssue.get().has_value() != c.kind.has_value(); ++i)
      pass(*w, c.samples, c.samples);
    const auto issue = status_->micIssue.get();
    ASSERT_EQ(issue.has_value(), c.kind.has_value());
    if (!issue) continue;
    EXPECT_EQ(issue->kind, *c.kind);
    EXPECT_EQ(issue->device, c.device);
  }
}

// ---- Default following ----

TEST_F(Supervisor, ANewDefaultMicrophoneIsFollowedOnce) {
  auto w = started(ctx());
  status_->alert.set(MicAlert{.device = "A", .suggested = {}, .candidates = {}, .message = ""});
  drain();
  host_->set_default(AudioDirection::Input, "b");
  pass(*w, 960, 960);
  auto s = drain();
  EXPECT_EQ(s.count("microfone do sistema: \"A\" -> \"B\""), 1u);
  EXPECT_EQ(s.count("microfone trocado para \"B\""), 1u);
  EXPECT_EQ(s.containing("microfone"), 2u);
  EXPECT_EQ(s.alerts, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_FALSE(status_->alert.get());
  EXPECT_GE(s.states, 1u);
  EXPECT_EQ(w->mic_name(), "B");
  EXPECT_EQ(status_->micInUse.get(), "B");

  pass(*w, 960, 960);
  EXPECT_TRUE(drain().logs.empty());
}

TEST_F(Supervisor, TheCableFollowsTheDefaultOutputOnlyWhenNoneIsChosen) {
  struct Case {
    std::string cableDevice;
    size_t cableBuilds;
  };
  for (const Case& c : {Case{"", 2}, Case{"CABLE Input", 1}}) {
    SCOPED_TRACE(c.cableDevice);
    host_->clear_calls();
    host_->set_default(AudioDirection::Output, "spk");
    auto x = ctx();
    x.settings.cableDevice = c.cableDevice;
    auto w = started(std::move(x));
    host_->set_default(AudioDirection::Output, "hs");
    pass(*w, 960, 960);
    EXPECT_EQ(builds("cable"), c.cableBuilds);
    EXPECT_EQ(w->phones_name(), "Headset");
    auto s = drain();
    EXPECT_EQ(s.count("fones trocados para \"Headset\""), 1u);
    EXPECT_EQ(s.count("saída da voz traduzida trocada para \"" + std::string(kCableName) + "\""),
              c.cableDevice.empty() ? 1u : 0u);
  }
}

// Whatever cable is chosen: a lost cable output reopens, and one that cannot reopen is tried
// every pass and told once until it comes back.
TEST_F(Supervisor, ALostCableReopensAndIsRetriedUntilItIsBack) {
  for (const char* chosen : {"", "CABLE Input"}) {
    SCOPED_TRACE(chosen);
    host_->clear_calls();
    auto x = ctx();
    x.settings.cableDevice = chosen;
    auto w = started(std::move(x));
    drain();
    auto lose_cable = [&] {
      for (auto& st : host_->streams())
        if (st->endpoint_id() == "cable" && !st->released())
          st->raise_error(platform::StreamErrorKind::DeviceInvalidated, "sumiu");
    };
    lose_cable();
    pass(*w, 960, 960);
    auto s = drain();
    const std::string name(kCableName);
    EXPECT_EQ(s.count("o cabo \"" + name + "\" sumiu; abrindo de novo"), 1u);
    EXPECT_EQ(s.count("cabo reaberto: \"" + name + "\""), 1u);
    EXPECT_EQ(builds("cable"), 2u);
    EXPECT_TRUE(w->cable_open());

    lose_cable();
    host_->remove_endpoint("cable");
    for (int i = 0; i < 3; ++i) pass(*w, 960, 960);
    s = drain();
    EXPECT_FALSE(w->cable_open());
    EXPECT_EQ(s.containing("não foi possível seguir a saída padrão (cabo): cabo virtual: "), 1u);
    add(AudioDirection::Output, {.id = "cable", .name = kCableName});
    pass(*w, 960, 960);
    EXPECT_TRUE(w->cable_open());
    EXPECT_EQ(drain().count("cabo reaberto: \"" + name + "\""), 1u);
    host_->remove_endpoint("cable");
    add(AudioDirection::Output, {.id = "cable", .name = kCableName});
  }
}

TEST_F(Supervisor, LostHeadphonesReopenAndTheAutomaticCallCaptureFollows) {
  auto c = ctx();
  c.callHandle = CaptureHandle{};
  auto w = started(std::move(c));
  ASSERT_EQ(opener_->requests.size(), 1u);
  EXPECT_EQ(opener_->requests[0].phonesName, "Speakers");
  drain();
  auto phones = host_->streams();
  for (auto& s : phones)
    if (s->endpoint_id() == "spk" && !s->released())
      s->raise_error(platform::StreamErrorKind::DeviceInvalidated, "sumiu");
  pass(*w, 960, 960);
  auto s = drain();
  EXPECT_EQ(s.count("os fones \"Speakers\" sumiram; abrindo de novo"), 1u);
  EXPECT_EQ(s.count("fones trocados para \"Speakers\""), 1u);
  EXPECT_EQ(s.count("captura da chamada agora: saída dos fones"), 1u);
  EXPECT_EQ(opener_->requests.size(), 2u);
}

// ---- Call capture ----

TEST_F(Supervisor, AnEndedProcessCaptureFallsBackAndIsNotProposedAgain) {
  processes_.set_build_number(19041);
  switches_->processCaptureAllowed = true;  // as an "in" ticket allows it
  callAppPid_->store(77);
  processes_.add(77, "/usr/bin/zoom");
  processes_.set_running(77, false);
  auto c = ctx();
  c.callHandle = CaptureHandle{};
  c.autoCallSource = true;
  auto w = started(std::move(c));
  ASSERT_EQ(opener_->requests.back().source, "process:77");
  drain();
  opener_->ended->store(true);
  pass(*w, 960, 960);
  auto s = drain();
  EXPECT_EQ(s.count("a captura por processo parou (processo 77: o programa fechou?); voltando ao "
                    "som dos fones"),
            1u);
  EXPECT_EQ(callAppPid_->load(), 0u);
  EXPECT_EQ(opener_->requests.back().source, "");
  // The program comes back with the same id: never proposed again.
  callAppPid_->store(77);
  pass(*w, 960, 960);
  EXPECT_EQ(opener_->requests.back().source, "");
  EXPECT_EQ(opener_->requests.size(), 2u);
}

TEST_F(Supervisor, TheOwnVoiceSwitchReopensTheAutomaticCallCapture) {
  auto c = ctx();
  c.callHandle = CaptureHandle{};
  c.autoCallSource = true;
  auto w = started(std::move(c));
  ASSERT_EQ(opener_->requests.size(), 1u);
  EXPECT_FALSE(opener_->requests[0].cancelOwnVoice);
  drain();
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    const size_t before = opener_->requests.size();
    switches_->ownVoiceCancel = cancel;
    pass(*w, 960, 960);
    ASSERT_EQ(opener_->requests.size(), before + 1);
    EXPECT_EQ(opener_->requests.back().cancelOwnVoice, cancel);
    EXPECT_EQ(opener_->requests.back().source, "");
    auto s = drain();
    EXPECT_EQ(s.count("captura da chamada agora: saída dos fones"), 1u);
    EXPECT_GE(s.states, 1u);
    pass(*w, 960, 960);  // opened with the switch as it is now
    EXPECT_EQ(opener_->requests.size(), before + 1);
  }

  // A call source the user chose is not the automatic loopback: the switch leaves it alone.
  auto chosen = ctx();
  chosen.callHandle = CaptureHandle{};
  chosen.autoCallSource = true;
  chosen.settings.callCapture = "B";
  auto named = started(std::move(chosen));
  const size_t before = opener_->requests.size();
  switches_->ownVoiceCancel = true;
  pass(*named, 960, 960);
  EXPECT_EQ(opener_->requests.size(), before);
}

TEST_F(Supervisor, DesiredCallSourceAndProcessSources) {
  EXPECT_EQ(desired_call_source("  Mic X ", 5, true, true, true, 0), "Mic X");
  EXPECT_EQ(desired_call_source("", 5, true, true, true, 0), "process:5");
  EXPECT_EQ(desired_call_source("", 5, false, true, true, 0), "");
  EXPECT_EQ(desired_call_source("", 5, true, false, true, 0), "");
  EXPECT_EQ(desired_call_source("", 5, true, true, false, 0), "");
  EXPECT_EQ(desired_call_source("", 5, true, true, true, 5), "");
  EXPECT_EQ(desired_call_source("", 0, true, true, true, 0), "");
  EXPECT_EQ(parse_process_source("process:42"), 42u);
  for (auto bad : {"process:", "process:4x", "proc:4", "Mic", "process:99999999999"})
    EXPECT_FALSE(parse_process_source(bad)) << bad;
}

// ---- Dead and silent microphones ----

TEST_F(Supervisor, AMicrophoneWithoutNewSamplesReopensAtTheThirdPass) {
  auto w = started(ctx());
  pass(*w, 960, 960);
  drain();
  pass(*w, 0, 0);
  pass(*w, 0, 0);
  EXPECT_TRUE(drain().logs.empty());
  pass(*w, 0, 0);
  auto s = drain();
  EXPECT_EQ(s.logs,
            (std::vector<std::string>{"o microfone \"A\" parou de mandar áudio; abrindo de novo",
                                      "microfone reaberto: \"A\""}));
  EXPECT_EQ(builds("a"), 2u);
}

// A pass that woke late says the machine held the threads back, not that the device stopped;
// a pass kept long by its own work (here a level scan of 1 s per input) says nothing of the kind.
TEST_F(Supervisor, OnlyPassesThatWokeOnTimeCountTowardsAStalledMicrophone) {
  auto w = started(ctx());
  pass(*w, 960, 960);
  drain();
  for (int i = 0; i < 10; ++i) {
    clock_.advance(kSupervisorPass + 1s);
    w->pass();
  }
  EXPECT_EQ(drain().containing("parou de mandar áudio"), 0u);
  probeTakes_ = 1s;
  meters_->silent = true;  // the next pass scans the other inputs
  for (int i = 0; i < 3; ++i) pass(*w, 0, 0);
  EXPECT_EQ(probed_, std::vector<std::string>{"B"});
  EXPECT_EQ(drain().count("o microfone \"A\" parou de mandar áudio; abrindo de novo"), 1u);
  EXPECT_EQ(builds("a"), 2u);
}

TEST_F(Supervisor, DigitalSilenceReopensOncePerDevice) {
  struct Case {
    bool heard;
    int passes;  // zero-only passes up to the reopen
  };
  for (const Case& c : {Case{false, 4}, Case{true, 40}}) {
    SCOPED_TRACE(c.passes);
    host_->clear_calls();
    auto w = started(ctx());
    if (c.heard) pass(*w, 960, 960);
    drain();
    for (int i = 1; i < c.passes; ++i) pass(*w, 960, 0);
    EXPECT_EQ(drain().containing("silêncio digital"), 0u);
    pass(*w, 960, 0);
    auto s = drain();
    EXPECT_EQ(s.count("o microfone \"A\" só manda silêncio digital; abrindo de novo"), 1u);
    EXPECT_EQ(s.count("microfone reaberto: \"A\""), 1u);
    EXPECT_EQ(s.reopened, std::vector<std::string>{"A"});
    for (int i = 0; i < 50; ++i) pass(*w, 960, 0);
    EXPECT_EQ(drain().containing("silêncio digital"), 0u);
    meters_->totalSamples = 0;
    meters_->nonSilentSamples = 0;
  }
}

TEST_F(Supervisor, AFailedDigitalSilenceReopenStillTellsThePages) {
  auto w = started(ctx());
  drain();
  host_->update_endpoint({.id = "a", .name = "A", .build_error = "ocupado"});
  for (int i = 0; i < 4; ++i) pass(*w, 960, 0);
  auto s = drain();
  EXPECT_EQ(s.containing("microfone indisponível (microfone \"A\": "), 1u);
  EXPECT_EQ(s.reopened, std::vector<std::string>{"A"});
  EXPECT_FALSE(w->mic_open());
}

TEST_F(Supervisor, ASilentMicrophoneSuggestsTheLoudestOtherInputOnce) {
  add(AudioDirection::Input, {.id = "c", .name = "C"});
  add(AudioDirection::Input, {.id = "d", .name = "D"});
  add(AudioDirection::Input, {.id = "e", .name = "E"});
  add(AudioDirection::Input, {.id = "v", .name = "CABLE Output (VB-Audio Virtual Cable)"});
  levels_ = {{"B", 149.9f}, {"C", 150.0f}, {"D", std::numeric_limits<float>::quiet_NaN()}};
  auto w = started(ctx());
  drain();
  meters_->silent = true;
  pass(*w, 960, 960);
  EXPECT_EQ(probed_, (std::vector<std::string>{"B", "C", "D", "E"}));
  const std::string text =
      "microfone \"A\" sem sinal; \"C\" está com voz — escolha-o como microfone no som do sistema";
  auto s = drain();
  EXPECT_EQ(s.count("microfone \"A\" sem sinal; medindo as outras entradas..."), 1u);
  EXPECT_EQ(s.count(text), 1u);
  EXPECT_EQ(s.alerts, std::vector<std::optional<std::string>>{text});
  auto alert = status_->alert.get();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->device, "A");
  EXPECT_EQ(alert->suggested, "C");
  EXPECT_EQ(alert->message, text);
  ASSERT_EQ(alert->candidates.size(), 3u);  // E failed its probe
  EXPECT_EQ(alert->candidates[2].name, "D");

  // Once per silence.
  pass(*w, 960, 960);
  EXPECT_EQ(probed_.size(), 4u);

  // The signal returns: the alert goes, and no new scan for 300 s.
  meters_->silent = false;
  pass(*w, 960, 960);
  s = drain();
  EXPECT_EQ(s.count("microfone \"A\" voltou a ter sinal"), 1u);
  EXPECT_EQ(s.alerts, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_FALSE(status_->alert.get());
  meters_->silent = true;
  clock_.advance(kRescanPause - 2 * kSupervisorPass);
  pass(*w, 960, 960);
  EXPECT_EQ(probed_.size(), 4u);
  pass(*w, 960, 960);
  EXPECT_EQ(probed_.size(), 8u);
}

TEST_F(Supervisor, AmongEquallyLoudInputsTheLaterOneIsSuggested) {
  add(AudioDirection::Input, {.id = "c", .name = "C"});
  levels_ = {{"B", 300.0f}, {"C", 300.0f}};
  auto w = started(ctx());
  meters_->silent = true;
  pass(*w, 960, 960);
  auto alert = status_->alert.get();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->suggested, "C");
}

TEST_F(Supervisor, ASilentMicrophoneWithNoLoudInputSuggestsNothing) {
  levels_ = {{"B", 149.9f}};
  auto w = started(ctx());
  drain();
  meters_->silent = true;
  pass(*w, 960, 960);
  auto s = drain();
  EXPECT_EQ(s.count("microfone \"A\" sem sinal e nenhuma outra entrada com voz; nada a sugerir"),
            1u);
  EXPECT_TRUE(s.alerts.empty());
  EXPECT_FALSE(status_->alert.get());
}

TEST_F(Supervisor, TheRawSwitchReopensTheMicrophone) {
  auto w = started(ctx());
  drain();
  flags_->raw = true;
  pass(*w, 960, 960);
  auto s = drain();
  EXPECT_EQ(s.containing("microfone \"A\" reaberto: 48000 Hz, "), 1u) << s.logs.at(0);
  pass(*w, 960, 960);
  EXPECT_EQ(drain().containing("reaberto"), 0u);
}

// ---- The thread ----

TEST_F(Supervisor, DroppingTheControlChannelEndsTheThreadAndClosesEverything) {
  std::promise<SupervisorReply> reply;
  auto replied = reply.get_future();
  auto [control, control_rx] = rt::stop_signal_new();
  auto system_clock = platform::make_system_clock();
  SupervisorEnv e = env();
  auto thread = spawn_named_thread("vq-audio", [&, c = ctx(), e, rx = control_rx]() mutable {
    audio_supervisor(std::move(c), std::move(e), std::move(rx),
                     [&](SupervisorReply r) { reply.set_value(std::move(r)); });
  });
  ASSERT_TRUE(thread);
  ASSERT_TRUE(replied.get());
  EXPECT_EQ(host_->live_streams(), 3u);
  { auto gone = std::move(control); }
  thread->join();
  EXPECT_EQ(host_->live_streams(), 0u);
}

TEST(SupervisorPulse, DroppingTheControlChannelLeavesNoStreamOfOursOnTheServer) {
  test::PulseDaemon daemon;
  if (!daemon.running()) GTEST_SKIP() << "no private sound server: " << daemon.error();
  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  auto clock = platform::make_system_clock();
  platform::fake::FakeProcesses processes;
  auto [events, events_rx] = engine_event_channel();
  auto [frames, frames_rx] = frame_channel_new();
  AudioThreadCtx c(events);
  c.settings.cableDevice = "";
  c.micHandle =
      CaptureHandle{frames, capture_flags_new(false, false, 0), capture_meters_new(), {}, {}};
  c.outQueue = playback_queue_new();
  c.outGains = output_gains_new(true, 1.0f, 1.0f);
  c.phones.inQueue = playback_queue_new();
  c.phones.echoRef = echo_ref_ring_new();
  c.status = std::make_shared<RunDiagnostics>();
  auto plog = std::make_shared<test::ProcessingLog>();
  SupervisorEnv e{.audio = {*host, memory},
                  .clock = *clock,
                  .processes = processes,
                  .processing = test::recording_processing(plog),
                  .probe = {},
                  .remakeCable = {}};

  auto count = [&](const char* what) {
    auto out = daemon.pactl({"list", "short", what});
    EXPECT_TRUE(out) << out.error();
    return out ? static_cast<size_t>(std::count(out->begin(), out->end(), '\n')) : 0u;
  };
  // The daemon keeps streams of its own.
  const size_t playing = count("sink-inputs"), recording = count("source-outputs");
  std::promise<SupervisorReply> reply;
  auto replied = reply.get_future();
  auto [control, control_rx] = rt::stop_signal_new();
  auto thread = spawn_named_thread("vq-audio", [&, rx = control_rx]() mutable {
    audio_supervisor(std::move(c), e, std::move(rx),
                     [&](SupervisorReply r) { reply.set_value(std::move(r)); });
  });
  ASSERT_TRUE(thread);
  auto r = replied.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count("sink-inputs"), playing + 2);  // cable and headphones
  EXPECT_EQ(count("source-outputs"), recording + 1);
  std::this_thread::sleep_for(600ms);  // at least one pass
  { auto gone = std::move(control); }
  thread->join();
  EXPECT_EQ(count("sink-inputs"), playing);
  EXPECT_EQ(count("source-outputs"), recording);
}

// A sound server killed and started again without the product's cable (it was made at run
// time, not by the server's script): the run makes the cable again and plays into it.
TEST(SupervisorPulse, TheOwnCableIsMadeAgainAndReopenedAfterTheSoundServerRestarts) {
  test::PulseDaemon daemon({.cable = false});
  if (!daemon.running()) GTEST_SKIP() << "no private sound server: " << daemon.error();
  auto modules = platform::make_pulse_sound_modules({.server = daemon.server()});
  ASSERT_TRUE(create_cable(*modules));
  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  auto clock = platform::make_system_clock();
  platform::fake::FakeProcesses processes;
  auto [events, events_rx] = engine_event_channel();
  auto [frames, frames_rx] = frame_channel_new();
  AudioThreadCtx c(events);  // the cable chosen, as the settings always have it
  c.micHandle =
      CaptureHandle{frames, capture_flags_new(false, false, 0), capture_meters_new(), {}, {}};
  c.outQueue = playback_queue_new();
  c.outGains = output_gains_new(true, 1.0f, 1.0f);
  c.phones.echoRef = echo_ref_ring_new();
  c.status = std::make_shared<RunDiagnostics>();
  auto plog = std::make_shared<test::ProcessingLog>();
  AudioWiring w(std::move(c), SupervisorEnv{.audio = {*host, memory},
                                            .clock = *clock,
                                            .processes = processes,
                                            .processing = test::recording_processing(plog),
                                            .probe = {},
                                            .remakeCable = [&] { return create_cable(*modules); }});
  auto started = w.start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(w.cable_name(), "Tolvera Phone");
  // The cable's stream, as the server lists it: a sink-input on the cable's sink.
  auto playing_into_cable = [&] {
    auto sinks = daemon.pactl({"list", "short", "sinks"});
    auto inputs = daemon.pactl({"list", "short", "sink-inputs"});
    if (!sinks || !inputs) return false;
    std::istringstream lines(*sinks);
    std::string line, index;
    while (std::getline(lines, line))
      if (line.find("\ttolvera_phone\t") != std::string::npos)
        index = line.substr(0, line.find('\t'));
    if (index.empty()) return false;
    std::istringstream in(*inputs);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string id, sink;
      fields >> id >> sink;
      if (sink == index) return true;
    }
    return false;
  };
  ASSERT_TRUE(playing_into_cable());

  daemon.kill();
  ASSERT_TRUE(daemon.start()) << daemon.error();
  ASSERT_FALSE(playing_into_cable());
  const auto back_at = std::chrono::steady_clock::now();
  while (!playing_into_cable() && std::chrono::steady_clock::now() - back_at < 20s) {
    std::this_thread::sleep_for(kSupervisorPass);
    w.pass();
  }
  EXPECT_TRUE(playing_into_cable());
  EXPECT_TRUE(w.cable_open());
  std::vector<std::string> logs;
  while (auto e = events_rx.try_recv())
    if (auto* l = std::get_if<EngineEvent::Log>(&e->value)) logs.push_back(l->line);
  auto said = [&](std::string_view part) {
    return std::ranges::any_of(logs, [&](const std::string& l) { return l.contains(part); });
  };
  std::string all;
  for (const auto& l : logs) all += "\n  " + l;
  EXPECT_TRUE(said("o cabo \"Tolvera Phone\" sumiu; abrindo de novo")) << all;
  EXPECT_TRUE(said("não voltou com o servidor de som; criado de novo")) << all;
  EXPECT_TRUE(said("cabo reaberto: \"Tolvera Phone\"")) << all;
}

}  // namespace
}  // namespace tolvera
